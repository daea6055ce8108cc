#pragma once
// What every grain record offers: its type, its common part, the writing of
// its own fields, encoding through the memory store's AddableDyn interface,
// and the builders of the common fields.
//
// Records are plain values. Builders take the record, set one field and
// return it, so calls chain: Fact("a", "b", "c").tags({"x"}).namespace_("ns").
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/grain_type.h"
#include "orrindb-core/serialize.h"

namespace orrindb_core {

class GrainMap;

// A grain of any type that the memory store can add: it encodes itself into
// its blob and content hash, leaving itself unchanged.
class AddableDyn {
 public:
  virtual ~AddableDyn() = default;
  virtual Result<SerializedGrain> serialize_dyn() const = 0;

 protected:
  AddableDyn() = default;
  AddableDyn(const AddableDyn&) = default;
  AddableDyn(AddableDyn&&) = default;
  AddableDyn& operator=(const AddableDyn&) = default;
  AddableDyn& operator=(AddableDyn&&) = default;
};

class GrainRecord : public AddableDyn {
 public:
  GrainCommon common;

  virtual GrainType grain_type() const = 0;
  // Inserts the type's own fields into the grain map, before the common ones.
  virtual void write_fields(GrainMap& map) const = 0;

  Result<SerializedGrain> serialize_dyn() const final { return serialize_grain(*this); }
};

template <class Self>
class Grain : public GrainRecord {
 public:
  GrainType grain_type() const final { return Self::kType; }

  // The structural tags become exactly `seq`, in order; earlier tags go.
  template <std::ranges::input_range R>
  Self& tags(R&& seq) & {
    common.structural_tags.clear();
    for (auto&& t : seq) common.structural_tags.emplace_back(std::string_view(t));
    return self();
  }
  Self& tags(std::initializer_list<std::string_view> seq) & { return tags<std::initializer_list<std::string_view>>(std::move(seq)); }
  Self& source_type(std::string v) & { return set(common.source_type, std::move(v)); }
  Self& user_id(std::string v) & { return set(common.user_id, std::move(v)); }
  Self& namespace_(std::string v) & { return set(common.namespace_, std::move(v)); }

  template <std::ranges::input_range R>
  Self tags(R&& seq) && { return std::move(tags(std::forward<R>(seq))); }
  Self tags(std::initializer_list<std::string_view> seq) && { return std::move(tags(seq)); }
  Self source_type(std::string v) && { return std::move(source_type(std::move(v))); }
  Self user_id(std::string v) && { return std::move(user_id(std::move(v))); }
  Self namespace_(std::string v) && { return std::move(namespace_(std::move(v))); }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  template <class T, class V>
  Self& set(T& field, V&& v) {
    field = std::forward<V>(v);
    return self();
  }
};

}  // namespace orrindb_core
