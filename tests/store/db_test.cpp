/*
 * Exercises the SQLite connection layer against a real database file. Writes open a transaction
 * implicitly and are lost unless committed, savepoints undo sub-steps inside it, and statements
 * are kept per handle and reused by their SQL text. Later tests cover online backup and the held
 * connection: while it is open, closed handles go to an idle pool with their kept statements, and
 * log checkpoints move off the committing handle. Many tests open a second connection to the same
 * file, because only that shows what was really committed.
 */
#include "server/store/db.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/store/open_connection.h"
#include "store_world.h"

namespace tavek::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreWorld;

class ConnectionTest : public StoreWorld {
 protected:
  // The table outlives this connection without a commit, because a schema script runs outside any
  // transaction.
  void SetUp() override {
    StoreWorld::SetUp();
    Connection c = conn();
    c.executescript("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);");
  }
  // Counts through the connection it is given, so that connection's own uncommitted rows are
  // included. The alias is needed because rows are looked up by column name.
  static std::int64_t count(Connection& c) { return c.query_one("SELECT count(*) AS n FROM t")->at("n"); }
};

TEST_F(ConnectionTest, RowsAreOrderedColumnMapsWithSqliteTypes) {
  Connection c = conn();
  // A string binds as text, so the cast is what stores a blob. The explicit length 3 keeps the
  // zero byte and the b after it.
  c.execute("INSERT INTO t(id,n,r,s,b) VALUES(?,?,?,?,CAST(? AS BLOB))",
            Json::array({7, true, 2.5, "نص", std::string("a\0b", 3)}));
  c.execute("INSERT INTO t(id,n,r,s,b) VALUES(?,?,?,?,?)", Json::array({8, false, nullptr, "", nullptr}));
  c.commit();
  const auto rows = c.query("SELECT s, id, n, r, b FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  // Keys follow the select list, which differs here from the column order of the table.
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "id", "n", "r", "b"}));
  EXPECT_EQ(rows[0].at("id"), 7);
  EXPECT_TRUE(rows[0].at("id").is_number_integer());
  EXPECT_EQ(rows[0].at("n"), 1);  // a bool binds 1
  EXPECT_TRUE(rows[0].at("r").is_number_float());
  EXPECT_EQ(rows[0].at("s"), "نص");
  EXPECT_EQ(rows[0].at("b").get<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ(rows[1].at("n"), 0);
  EXPECT_TRUE(rows[1].at("r").is_null());
  // No matching row gives an empty optional, so callers that dereference the result directly rely
  // on the row being there.
  EXPECT_FALSE(c.query_one("SELECT * FROM t WHERE id=?", Json::array({99})).has_value());
}

TEST_F(ConnectionTest, OnlyStatementsThatChangeRowsOpenATransaction) {
  struct Case {
    const char* sql;
    bool opens;
  };
  // The kind of statement decides, not its effect: the DELETE matches no row and still opens a
  // transaction. Leading comments and lower case must not hide an INSERT.
  const Case cases[] = {
      {"SELECT * FROM t", false},
      {"PRAGMA table_info(t)", false},
      {"CREATE TABLE IF NOT EXISTS u(x)", false},
      {"ALTER TABLE t ADD COLUMN extra TEXT", false},
      {"CREATE INDEX IF NOT EXISTS i_t ON t(n)", false},
      {"INSERT INTO t(n) VALUES(1)", true},
      {"  -- note\n /* block */ insert into t(n) values(2)", true},
      {"UPDATE t SET n=n+1", true},
      {"DELETE FROM t WHERE n=99", true},
      {"REPLACE INTO t(id,n) VALUES(50,1)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    Connection c = conn();
    c.execute(k.sql);
    EXPECT_EQ(c.in_transaction(), k.opens);
    // Also reached when nothing is open, as after the SELECT, so a commit without a transaction
    // has to be harmless.
    c.commit();
    EXPECT_FALSE(c.in_transaction());
  }
  Connection c = conn();
  c.query("SELECT * FROM t");
  c.query_one("SELECT * FROM t");
  c.executescript("CREATE TABLE v(x); CREATE TABLE w(y);");
  EXPECT_FALSE(c.in_transaction());
}

TEST_F(ConnectionTest, WorkWithoutCommitIsLost) {
  {
    Connection c = conn();
    c.execute("INSERT INTO t(n) VALUES(1)");
    c.commit();
  }
  {
    Connection c = conn();
    // execute returns the number of rows changed, here the single committed one.
    EXPECT_EQ(c.execute("UPDATE t SET n=5"), 1);
    c.execute("INSERT INTO t(n) VALUES(2)");
    EXPECT_EQ(c.last_insert_rowid(), 2);
    // Dropped here without a commit.
  }
  {
    Connection c = conn();
    c.execute("DELETE FROM t");
    // Brings the deleted row back, and the handle stays usable for the move that follows.
    c.rollback();
    EXPECT_FALSE(c.in_transaction());
    Connection moved = std::move(c);
    moved.execute("INSERT INTO t(n) VALUES(3)");
    // The moved-to connection owns the transaction and abandons it.
  }
  Connection c = conn();
  const auto rows = c.query("SELECT n FROM t");
  ASSERT_EQ(rows.size(), 1u);
  // Only the first committed insert is left: the update to 5, the inserts of 2 and 3, and the
  // delete all vanished.
  EXPECT_EQ(rows[0].at("n"), 1);
}

TEST_F(ConnectionTest, SavepointsKeepOrUndoOneSubStepAndNeverCommit) {
  // Each case runs on a fresh table: "before" writes outside any savepoint, then the sub-steps.
  // Expected: the values left on the connection, whether a transaction is still open, and that
  // another connection sees nothing (no savepoint ever commits).
  using Body = std::function<void(Connection&)>;
  struct Case {
    const char* name;
    bool write_before;
    Body steps;
    std::vector<std::int64_t> left;
    bool open_after;
  };
  const auto insert = [](Connection& c, int n) { c.execute("INSERT INTO t(n) VALUES(?)", Json::array({n})); };
  const Case cases[] = {
      {"released in a transaction",
       true,
       [&](Connection& c) {
         // release keeps the sub-step's rows inside the surrounding transaction; a savepoint
         // destroyed without release undoes them.
         Savepoint sp(c);
         insert(c, 2);
         sp.release();
       },
       {1, 2},
       true},
      {"left in a transaction",
       true,
       [&](Connection& c) {
         Savepoint sp(c);
         insert(c, 2);
       },
       {1},
       true},
      {"nested, inner left",
       true,
       [&](Connection& c) {
         Savepoint outer(c);
         insert(c, 2);
         {
           Savepoint inner(c);
           insert(c, 3);
         }
         insert(c, 4);
         outer.release();
       },
       {1, 2, 4},
       true},
      {"nested, outer left after inner released",
       true,
       [&](Connection& c) {
         // Releasing the inner savepoint only hands its rows to the outer one. The outer one is
         // then destroyed unreleased, so both 2 and 3 go and only the earlier 1 remains.
         Savepoint outer(c);
         insert(c, 2);
         Savepoint inner(c);
         insert(c, 3);
         inner.release();
       },
       {1},
       true},
      {"no transaction, left",
       false,
       [&](Connection& c) {
         // With no transaction before it, an abandoned savepoint must also close the one its
         // insert needed, or the connection would go on holding a write lock for nothing.
         Savepoint sp(c);
         insert(c, 2);
       },
       {},
       false},
      {"no transaction, released",
       false,
       [&](Connection& c) {
         // In plain SQLite, releasing an outermost savepoint that began outside a transaction
         // commits. Here the row must stay uncommitted in an open transaction until the caller
         // commits.
         Savepoint sp(c);
         insert(c, 2);
         sp.release();
       },
       {2},
       true},
      {"no transaction, reads only",
       false,
       [&](Connection& c) {
         Savepoint sp(c);
         c.query("SELECT * FROM t");
       },
       {},
       false},
      {"no transaction, first released, second left",
       false,
       [&](Connection& c) {
         {
           // The released first step leaves its transaction open, so the second savepoint sits
           // inside it and undoes only the 3.
           Savepoint first(c);
           insert(c, 2);
           first.release();
         }
         Savepoint second(c);
         insert(c, 3);
       },
       {2},
       true},
      {"left by an exception",
       true,
       [&](Connection& c) {
         try {
           Savepoint sp(c);
           insert(c, 2);
           // Stack unwinding destroys the savepoint before the handler runs, so the insert is
           // already undone when the exception is caught.
           throw std::runtime_error("sub-step failed");
         } catch (const std::runtime_error&) {
         }
       },
       {1},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c = conn();
    // Committed, so the table is empty for other connections too; the zero expected from the
    // second connection depends on it.
    c.execute("DELETE FROM t");
    c.commit();
    if (k.write_before) insert(c, 1);
    k.steps(c);
    std::vector<std::int64_t> left;
    for (const Row& r : c.query("SELECT n FROM t ORDER BY id")) left.push_back(r.at("n"));
    EXPECT_EQ(left, k.left);
    EXPECT_EQ(c.in_transaction(), k.open_after);
    // Opened while the first connection may still hold uncommitted rows, so any commit made by a
    // savepoint would show up here.
    Connection other = conn();
    EXPECT_EQ(count(other), 0);
    c.rollback();
  }
}

TEST_F(ConnectionTest, ReadsDoNotPinASnapshotAcrossWriters) {
  {
    Connection c = conn();
    // In write-ahead mode a reader keeps the snapshot it started with, and SQLite refuses a write
    // from an outdated snapshot however long the busy timeout is.
    c.query("PRAGMA journal_mode=WAL");
    c.execute("INSERT INTO t(id,n) VALUES(1,0)");
    c.commit();
  }
  Connection a = conn();
  Connection b = conn();
  const std::int64_t seen_a = a.query_one("SELECT n FROM t WHERE id=1")->at("n");
  const std::int64_t seen_b = b.query_one("SELECT n FROM t WHERE id=1")->at("n");
  a.execute("UPDATE t SET n=? WHERE id=1", Json::array({seen_a + 1}));
  a.commit();
  // b read before a's commit; a held snapshot would make this write fail.
  b.execute("UPDATE t SET n=n+? WHERE id=1", Json::array({seen_b + 10}));
  b.commit();
  // The stored value went from 0 to 1, then b added its 0 + 10 to the current 1. A result of 10
  // would mean the first update was lost.
  EXPECT_EQ(a.query_one("SELECT n FROM t WHERE id=1")->at("n"), 11);
}

// Statements of the handle that are stepped and not reset: each would hold a read open.
int running_statements(Connection& c) {
  int n = 0;
  sqlite3* h = c.raw().getHandle();
  // Passing a null statement starts the walk at the handle's first one. Busy means stepped but
  // neither run to the end nor reset.
  for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s != nullptr; s = sqlite3_next_stmt(h, s))
    n += sqlite3_stmt_busy(s) != 0 ? 1 : 0;
  return n;
}

std::vector<std::int64_t> column_n(const std::vector<Row>& rows, const char* name = "n") {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(r.at(name));
  return out;
}

TEST_F(ConnectionTest, KeptStatementsOpenTheTransactionOnEveryUse) {
  // The same texts on one connection, twice each: the kept statement decides as a new one did.
  const struct {
    const char* sql;
    bool opens;
  } cases[] = {
      {"SELECT * FROM t", false},   {"PRAGMA table_info(t)", false},    {"INSERT INTO t(n) VALUES(1)", true},
      {"UPDATE t SET n=n+1", true}, {"DELETE FROM t WHERE n=99", true},
  };
  Connection c = conn();
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.sql);
      c.execute(k.sql);
      EXPECT_EQ(c.in_transaction(), k.opens);
      c.commit();
      // Uses the same text as the execute above, so both routes draw on one kept statement and
      // both must open the transaction for writes.
      Connection::Prepared st = c.prepare(k.sql);
      while (st.step()) {
      }
      EXPECT_EQ(c.in_transaction(), k.opens);
      c.commit();
    }
  }
  // One entry per distinct text, although each text ran four times.
  EXPECT_EQ(c.kept_statement_count(), std::size(cases));
  // The insert ran through execute and through prepare in each of two rounds, giving 4 rows; the
  // delete matched none of them.
  EXPECT_EQ(count(c), 4);
}

TEST_F(ConnectionTest, TheSameTextNestedGetsAStatementOfItsOwn) {
  Connection c = conn();
  for (int n : {1, 2, 3}) c.execute("INSERT INTO t(n) VALUES(?)", Json::array({n}));
  c.commit();
  const char* sql = "SELECT n FROM t WHERE n>=? ORDER BY n";
  Connection::Prepared outer = c.prepare(sql);
  // Positions count from 1, as in SQLite itself.
  outer.bind(1, 1);
  std::vector<std::int64_t> seen;
  while (outer.step()) {
    seen.push_back(outer.row().at("n"));
    // Run while the outer rows are read: other bindings, a full result, the outer one undisturbed.
    EXPECT_EQ(column_n(c.query(sql, Json::array({2}))), (std::vector<std::int64_t>{2, 3}));
    // A third use of the text while the outer read is still in progress. It is dropped after one
    // row without being read to the end, so its destructor has to reset it.
    Connection::Prepared inner = c.prepare(sql);
    inner.bind(1, 3);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.row().at("n"), 3);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(c.kept_statement_count(), 2u);  // the insert and the one read
  // Neither the finished outer read nor the abandoned inner ones may still hold a read open.
  EXPECT_EQ(running_statements(c), 0);
}

TEST_F(ConnectionTest, KeptStatementsFollowSchemaChanges) {
  Connection c = conn();
  c.execute("INSERT INTO t(id,n) VALUES(1,5)");
  c.commit();
  const char* sql = "SELECT * FROM t";
  // This first use keeps a statement compiled for the original columns; the steps below change the
  // table underneath it.
  EXPECT_FALSE(c.query_one(sql)->contains("extra"));

  c.executescript("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x';");
  // The row was written before the column existed, so the value comes from the column default. The
  // kept statement has to pick up the new column list, not just new values.
  EXPECT_EQ(c.query_one(sql)->at("extra"), "x");

  // A change made through another handle is seen as well.
  {
    Connection other(cfg().DB_PATH);
    other.executescript("DROP TABLE t; CREATE TABLE t(id INTEGER PRIMARY KEY, m INTEGER);");
  }
  EXPECT_FALSE(c.query_one(sql).has_value());
  c.execute("INSERT INTO t(id,m) VALUES(2,7)");
  c.commit();
  // The row has exactly the new table's columns, with no n or extra left over from the earlier
  // shapes.
  EXPECT_EQ(*c.query_one(sql), (Json{{"id", 2}, {"m", 7}}));

  c.executescript("DROP TABLE t;");
  // The kept text must fail with SQLite's own message, and the failure must not spoil it: the same
  // text reads again once the table is back.
  try {
    c.query(sql);
    FAIL() << "a dropped table was read";
  } catch (const SQLite::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: t"), std::string::npos) << e.what();
  }
  c.executescript("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER);");
  EXPECT_FALSE(c.query_one(sql).has_value());
}

TEST_F(ConnectionTest, AFailedStatementIsReusableAndKeepsNothingBehind) {
  Connection c = conn();
  // The same text as the insert below, so the duplicate key hits a statement that is already kept
  // and has run before.
  c.execute("INSERT INTO t(id,n,s) VALUES(?,?,?)", Json::array({1, 1, "first"}));
  c.commit();

  // A constraint failure: the message is the statement's own, the text runs again afterwards.
  const char* insert = "INSERT INTO t(id,n,s) VALUES(?,?,?)";
  try {
    c.execute(insert, Json::array({1, 2, "duplicate"}));
    FAIL() << "a duplicate key was written";
  } catch (const SQLite::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.id"), std::string::npos) << e.what();
  }
  // A statement that failed must be reset at once, or it would stay busy and block its next use.
  EXPECT_EQ(running_statements(c), 0);
  EXPECT_EQ(c.execute(insert, Json::array({2, 2, "second"})), 1);
  c.commit();

  // A failure after the first row of a read: no read stays open, and the same text reads again.
  const char* risky =
      "SELECT CASE WHEN n=? THEN abs(n*0-9223372036854775807-1) ELSE n END AS n FROM t ORDER BY id";
  {
    Connection::Prepared st = c.prepare(risky);
    // With 2 bound, the row where n is 2 computes abs of the smallest 64-bit integer, which has no
    // positive counterpart, so SQLite reports an overflow. The row where n is 1 comes first and is
    // returned normally.
    st.bind(1, 2);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().at("n"), 1);
    try {
      st.step();
      FAIL() << "the overflow was not reported";
    } catch (const SQLite::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("integer overflow"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(running_statements(c), 0);
  // No row has n = 99, so the failing branch is not taken and both rows come back.
  EXPECT_EQ(column_n(c.query(risky, Json::array({99}))), (std::vector<std::int64_t>{1, 2}));
  EXPECT_THROW(c.query(risky, Json::array({2})), SQLite::Exception);

  // Bindings of an earlier use are cleared: a position left unbound is NULL, not the old text.
  {
    // Position 3 is left unbound on purpose; the last use of this text bound it to a string.
    Connection::Prepared st = c.prepare(insert);
    st.bind(1, 3);
    st.bind(2, 3);
    st.step();
  }
  EXPECT_TRUE(c.query_one("SELECT s FROM t WHERE id=3")->at("s").is_null());
  c.rollback();
  // Row 3 went with the rollback, leaving the two committed rows.
  EXPECT_EQ(count(c), 2);
}

TEST_F(ConnectionTest, KeptStatementsAreBoundedAndALentOneIsNeverDropped) {
  Connection c = conn();
  for (int n : {1, 2}) c.execute("INSERT INTO t(n) VALUES(?)", Json::array({n}));
  c.commit();
  // Held in the middle of its read while the loop below pushes other texts through the cache.
  Connection::Prepared held = c.prepare("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(held.step());
  // 300 distinct texts against a limit of 200 force older statements out. Dropping the held one
  // would invalidate the row that is read afterwards.
  for (int i = 0; i < 300; ++i) {
    const std::string sql = "SELECT " + std::to_string(i) + " AS n";
    ASSERT_EQ(c.query_one(sql)->at("n"), i);
  }
  EXPECT_LE(c.kept_statement_count(), 200u);
  EXPECT_EQ(held.row().at("n"), 1);
  ASSERT_TRUE(held.step());
  EXPECT_EQ(held.row().at("n"), 2);
  EXPECT_FALSE(held.step());
}

TEST_F(ConnectionTest, KeptStatementsGoWithTheReusedHandleUnderItsStandardSettings) {
  {
    Connection c = conn();
    c.query("PRAGMA journal_mode=WAL");
    c.executescript(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(pid INTEGER REFERENCES parent(id));");
  }
  // From here on a closed connection's handle is kept for reuse, together with its statements.
  open_keepalive_connection();
  const char* orphan = "INSERT INTO child(pid) VALUES(5)";
  {
    Connection c = conn();
    c.execute("PRAGMA foreign_keys=OFF");
    EXPECT_EQ(c.execute(orphan), 1);  // kept while the check was off; dropped uncommitted
  }
  ASSERT_EQ(idle_connection_count(), 1u);
  {
    Connection c = conn();
    EXPECT_EQ(c.kept_statement_count(), 2u);
    // The insert was compiled and run with the foreign key check off, yet it must obey the setting
    // restored when the handle was handed out again.
    EXPECT_THROW(c.execute(orphan), SQLite::Exception);
    c.rollback();
  }
  EXPECT_EQ(idle_connection_count(), 1u);
  close_keepalive_connection();
}

TEST_F(ConnectionTest, MisuseIsRefused) {
  Connection c = conn();
  // execute wants exactly as many values as placeholders, unlike a prepared statement, where an
  // unbound position is NULL. Objects cannot be bound, and a second statement in the text is
  // refused.
  EXPECT_THROW(c.execute("INSERT INTO t(n) VALUES(?)"), SQLite::Exception);
  EXPECT_THROW(c.execute("INSERT INTO t(n) VALUES(?)", Json::array({1, 2})), SQLite::Exception);
  EXPECT_THROW(c.execute("INSERT INTO t(n) VALUES(?)", Json::array({Json::object()})), SQLite::Exception);
  EXPECT_THROW(c.execute("INSERT INTO t(n) VALUES(1); DELETE FROM t"), SQLite::Exception);
  EXPECT_THROW(c.query("SELECT nothing FROM nowhere"), SQLite::Exception);
  EXPECT_FALSE(c.in_transaction());
  // Also shows that the text with two statements was refused before its first INSERT took effect.
  EXPECT_EQ(count(c), 0);
}

TEST_F(ConnectionTest, ForeignKeysAreOnForEveryConnection) {
  Connection c = conn();
  c.executescript(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(pid INTEGER REFERENCES parent(id));");
  // SQLite keeps these settings per connection and not in the file, so each newly opened one is
  // checked, with the first still open.
  for (int i = 0; i < 2; ++i) {
    Connection other = conn();
    EXPECT_EQ(other.query_one("PRAGMA foreign_keys")->begin().value(), 1);
    EXPECT_EQ(other.query_one("PRAGMA busy_timeout")->begin().value(), 10000);
    EXPECT_THROW(other.execute("INSERT INTO child(pid) VALUES(5)"), SQLite::Exception);
  }
}

TEST_F(ConnectionTest, OnlineBackupCopiesALiveDatabase) {
  Connection c = conn();
  c.execute("INSERT INTO t(n,s) VALUES(1,'kept')");
  c.commit();
  c.execute("INSERT INTO t(n,s) VALUES(2,'uncommitted')");  // stays open during the copy
  // The copy is given only the path, so it sees committed data: the second row is still private to
  // the open transaction.
  backup_database(cfg().DB_PATH, path("copy.db"));
  Connection copy(path("copy.db"));
  const auto rows = copy.query("SELECT s FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("s"), "kept");

  EXPECT_THROW(backup_database(path("missing.db"), path("copy2.db")), SQLite::Exception);
  // A failed backup must not leave an empty database behind under the source name.
  EXPECT_FALSE(fs::exists(path("missing.db")));
}

TEST_F(ConnectionTest, KeepaliveConnectionKeepsTheWriteAheadLog) {
  const fs::path wal = fs::path(cfg().DB_PATH.string() + "-wal");
  // Opens and closes its own connection on each call, so whether the log survives depends on
  // another connection being open.
  auto write_once = [] {
    Connection c = conn();
    c.query("PRAGMA journal_mode=WAL");
    c.execute("INSERT INTO t(n) VALUES(1)");
    c.commit();
  };
  write_once();
  EXPECT_FALSE(fs::exists(wal));  // the last close checkpointed and removed it

  open_keepalive_connection();
  // A repeated call is harmless, and the single close below is enough to end the hold.
  open_keepalive_connection();
  EXPECT_TRUE(keepalive_connection_open());
  write_once();
  EXPECT_TRUE(fs::exists(wal));
  {
    Connection c = conn();
    EXPECT_EQ(count(c), 2);  // the held connection blocks no writer and no reader
  }
  close_keepalive_connection();
  EXPECT_FALSE(keepalive_connection_open());
}

// While the connection is held, commits leave the log to the store's checkpointer: no request handle
// keeps SQLite's automatic checkpoint, and the log still goes back into the file and starts again
// from its beginning, so it stays the size of one large commit however many follow.
TEST_F(ConnectionTest, TheHeldDatabaseLogIsCheckpointedOffTheCommittingHandle) {
  const fs::path wal = fs::path(cfg().DB_PATH.string() + "-wal");
  const auto automatic_pages = [](Connection& c) {
    return c.query_one("PRAGMA wal_autocheckpoint")->begin().value().get<int>();
  };
  {
    Connection c = conn();
    c.query("PRAGMA journal_mode=WAL");
    // 1000 pages is SQLite's default automatic checkpoint threshold, in force as long as no
    // connection is held.
    EXPECT_EQ(automatic_pages(c), 1000);
  }
  open_keepalive_connection();
  const std::string row(1 << 20, 'x');  // 6 rows: about 1,600 pages, past the threshold
  std::uintmax_t first_size = 0;
  for (int round = 0; round < 6; ++round) {
    // Read before the write; taken after the commit, it could already include the run being waited
    // for, and the loop would then time out.
    const std::uint64_t runs = log_checkpoint_runs();
    {
      Connection c = conn();  // a new handle in the first round, a reused one after
      EXPECT_EQ(automatic_pages(c), 0);
      // Deleting and refilling in one transaction keeps the table at 6 rows while each round sends
      // a full set of pages through the log.
      c.execute("DELETE FROM t");
      for (int i = 0; i < 6; ++i) c.execute("INSERT INTO t(s) VALUES(?)", Json::array({row}));
      c.commit();
    }
    // The checkpoint runs apart from this thread, so poll for it, for at most 2000 waits of 5 ms,
    // about 10 seconds.
    for (int wait = 0; log_checkpoint_runs() == runs && wait < 2000; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(log_checkpoint_runs(), runs);
    if (round == 0) first_size = fs::file_size(wal);
  }
  // Allows a quarter more than the first round. A log that did not start again from its beginning
  // would be roughly six times that size after six rounds.
  EXPECT_LE(fs::file_size(wal), first_size + (first_size >> 2));
  {
    // Everything in the log is in the file already.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(cfg().DB_PATH.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // SQLite opens the file and its log lazily, so a read is needed before the checkpoint call can
    // report on the log.
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    int log = -1, done = -1;
    // log receives the number of frames in the log and done the number already copied into the
    // database file; equal values mean nothing is outstanding.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done), SQLITE_OK);
    EXPECT_GT(log, 1000);
    EXPECT_EQ(log, done);
    sqlite3_close(db);
  }
  close_keepalive_connection();
  Connection after = conn();
  // Once the hold ends, new handles get the automatic checkpoint back, as nothing else would then
  // empty the log.
  EXPECT_EQ(automatic_pages(after), 1000);
  EXPECT_EQ(count(after), 6);
}

TEST_F(ConnectionTest, HandlesOfTheHeldDatabaseAreReusedWithoutTheirTransactionOrSettings) {
  {
    Connection c = conn();
    c.query("PRAGMA journal_mode=WAL");
  }
  EXPECT_EQ(idle_connection_count(), 0u);  // nothing is kept without the held connection
  open_keepalive_connection();
  {
    Connection c = conn();
    // Leaves the handle as dirty as a caller could: two settings changed and a write transaction
    // open.
    c.execute("PRAGMA foreign_keys=OFF");
    c.execute("PRAGMA busy_timeout=5");
    c.execute("INSERT INTO t(n) VALUES(1)");  // dropped with its transaction open
  }
  EXPECT_EQ(idle_connection_count(), 1u);
  {
    Connection c = conn();
    // The idle count falls to 0 because this connection took the kept handle, so the checks below
    // are about that same handle.
    EXPECT_EQ(idle_connection_count(), 0u);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(c), 0);
    EXPECT_EQ(c.query_one("PRAGMA foreign_keys")->begin().value(), 1);
    EXPECT_EQ(c.query_one("PRAGMA busy_timeout")->begin().value(), 10000);
    c.execute("INSERT INTO t(n) VALUES(2)");
    c.commit();
  }
  {
    // A connection to another database is closed as before.
    Connection other(path("other.db"));
  }
  EXPECT_EQ(idle_connection_count(), 1u);

  // The held database replaced by another file: the idle handle is not handed out again.
  close_keepalive_connection();
  // Ending the hold also empties the pool, so the next idle handle counted is a new one.
  EXPECT_EQ(idle_connection_count(), 0u);
  open_keepalive_connection();
  { Connection c = conn(); }
  EXPECT_EQ(idle_connection_count(), 1u);
  // Removes the database with its log and shared memory file while the idle handle still has the
  // old ones open. Handing that handle out would let the query below read the deleted table
  // instead of failing.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(cfg().DB_PATH.string() + suffix);
  {
    Connection c = conn();
    EXPECT_THROW(c.query("SELECT count(*) FROM t"), SQLite::Exception);  // a new, empty database
  }
  close_keepalive_connection();
}

}  // namespace
}  // namespace tavek::store
