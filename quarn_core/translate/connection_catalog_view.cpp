/*
 * Answers the resolver's catalog questions by forwarding each one to the connection, keeping no
 * copy of its own. The attached lookups exclude ids up to kTempDb.
 */
#include "quarn_core/translate/connection_catalog_view.h"

#include "quarn_core/connection.h"
#include "quarn_core/schema.h"

namespace quarn_core::translate {

bool ConnectionCatalogView::has_temp_database() const { return conn_->has_temp_database(); }

std::shared_ptr<const schema::Schema> ConnectionCatalogView::temp_schema() const {
  return conn_->schema_of(Connection::kTempDb);
}

std::optional<size_t> ConnectionCatalogView::attached_id(std::string_view name) const {
  const auto id = conn_->get_database_id_by_name(name);
  // An unknown name and one that resolves to an id at or below kTempDb look the same to the
  // caller: no attached database.
  if (!id || *id <= Connection::kTempDb) return std::nullopt;
  return id;
}

std::optional<std::string> ConnectionCatalogView::attached_name(size_t id) const {
  if (id <= Connection::kTempDb) return std::nullopt;
  return conn_->get_database_name_by_index(id);
}

std::shared_ptr<const schema::Schema> ConnectionCatalogView::attached_schema(size_t id) const {
  if (id <= Connection::kTempDb) return nullptr;
  return conn_->schema_of(id);
}

std::vector<size_t> ConnectionCatalogView::attached_ids() const { return conn_->attached_indexes(); }

}  // namespace quarn_core::translate
