#pragma once
// The resolver's view of a connection's temporary and attached databases,
// read live from the connection at each lookup.
#include <memory>

#include "quarn_core/translate/resolver.h"

namespace quarn_core {
class Connection;
}

namespace quarn_core::translate {

class ConnectionCatalogView final : public DatabaseCatalogView {
 public:
  explicit ConnectionCatalogView(std::shared_ptr<const Connection> conn) : conn_(std::move(conn)) {}
  bool has_temp_database() const override;
  std::shared_ptr<const schema::Schema> temp_schema() const override;
  std::optional<size_t> attached_id(std::string_view name) const override;
  std::optional<std::string> attached_name(size_t id) const override;
  std::shared_ptr<const schema::Schema> attached_schema(size_t id) const override;
  std::vector<size_t> attached_ids() const override;

 private:
  std::shared_ptr<const Connection> conn_;
};

}  // namespace quarn_core::translate
