#pragma once
// "backing_btree": the index method other methods use for their own storage.
// Its index is an ordinary index B-tree that the engine creates and destroys
// like any index's but never plans with and never maintains on writes: only
// the cursor of the method that owns it writes entries. It has no cursor.
#include "quarn_core/index_method/index_method.h"

namespace quarn_core::index_method {

class BackingBtreeIndexMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<IndexMethodAttachment>> attach(const IndexMethodConfiguration& configuration) const override;
  std::string debug() const override { return "BackingBtreeIndexMethod"; }
};

class BackingBTreeIndexMethodAttachment final : public IndexMethodAttachment {
 public:
  explicit BackingBTreeIndexMethodAttachment(std::string index_name) : index_name_(std::move(index_name)) {}
  IndexMethodDefinition definition() const override;
  Result<std::unique_ptr<IndexMethodCursor>> init() const override;
  std::string debug() const override;

 private:
  std::string index_name_;
};

}  // namespace quarn_core::index_method
