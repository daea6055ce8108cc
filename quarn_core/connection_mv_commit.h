#pragma once
// The commit of a connection's store transaction: the connection answers
// what the commit asks of it (its pager, its binding, its schema, the
// busy timeout), so that the store below the connection can finish the
// transaction the SQL statements opened.
#include <cstddef>
#include <memory>

#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/result.h"

namespace quarn_core {

class Connection;
namespace storage {
class Pager;
}

// The commit of the transaction `conn` holds on database `db`, to be
// stepped until done. InternalError when the database has no store or the
// connection no transaction on it. `pager`, when given, is the database's
// pager, which the caller already holds: the commit then need not ask the
// connection for it.
Result<std::unique_ptr<mvcc::MvCommit>> begin_mv_commit(const std::shared_ptr<Connection>& conn, size_t db,
                                                        const std::shared_ptr<storage::Pager>* pager = nullptr);
// The same, shared: the commit and its count in one block, which the
// thread's next commit takes again instead of asking the allocator.
Result<std::shared_ptr<mvcc::MvCommit>> begin_shared_mv_commit(const std::shared_ptr<Connection>& conn, size_t db,
                                                               const std::shared_ptr<storage::Pager>* pager = nullptr);

}  // namespace quarn_core
