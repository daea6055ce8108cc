/*
 * Reduces foreign failures to a storage or crypto error by message text; an error_code's number
 * and category are not passed on.
 */
#include "orrindb-store/src/store_error.h"

#include <string>

namespace orrindb_store {

OrrinDbError db_err(const quarn::Error& e) { return OrrinDbError::storage(e.to_string()); }
OrrinDbError db_err(const std::error_code& e) { return OrrinDbError::storage(e.message()); }
// The copy lets the view lack a terminating null.
OrrinDbError db_err(std::string_view text) { return OrrinDbError::storage(std::string(text)); }

OrrinDbError kdf_err(const std::error_code& e) { return OrrinDbError::crypto(e.message()); }
OrrinDbError kdf_err(std::string_view text) { return OrrinDbError::crypto(std::string(text)); }

}  // namespace orrindb_store
