// DecryptDatabase_l on databases made with the sqlcipher command-line tool.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/Log.h"
#include "core/LuaDom.h"
#include "tests/core/TestUtil.h"
#include "tests/im/LuaFixture.h"

namespace {

// Makes an encrypted database with `rows` rows in Entitys using the sqlcipher CLI.
bool MakeEncrypted(const std::string& path, const std::string& key, const char* cipher, int rows)
{
    std::string sql = "PRAGMA key='" + key + "';";
    if (cipher) sql += std::string("PRAGMA cipher='") + cipher + "';";
    sql += "CREATE TABLE Entitys(entityId INTEGER PRIMARY KEY, key TEXT);";
    // With rows = 3 the keys are /etc/f0, /etc/f1 and /etc/f2, and entityId is assigned by INTEGER
    // PRIMARY KEY.
    for (int i = 0; i < rows; ++i)
        sql += "INSERT INTO Entitys(key) VALUES('/etc/f" + std::to_string(i) + "');";
    // All output is discarded, so the only sign of failure is a nonzero exit status, which becomes
    // false.
    std::string cmd = "sqlcipher '" + path + "' \"" + sql + "\" >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Row count of Entitys read with the system SQLite, or -1.
int PlainCount(const std::string& path)
{
    sqlite3* db = nullptr;
    int count = -1;
    // The file is opened read-only with no key and without SQLITE_OPEN_CREATE, so a missing target
    // is never created here. An encrypted or non-database file fails at open or prepare, and count
    // stays -1.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Entitys", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        // Finalize runs even when prepare failed, and a null statement is accepted. Likewise
        // sqlite3_close accepts the null handle left by a failed open.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

bool Exists(const std::string& path)
{
    // F_OK only checks that the path exists, which is what the failure cases need to prove that no
    // partial target was left behind.
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

class DecryptDatabase : public LuaFixture
{
  protected:
    void SetUp() override
    {
        // When the sanitized build skips, the skip comes after the base fixture is set up, so its
        // teardown still runs normally.
        LuaFixture::SetUp();
#ifdef ORV_SANITIZED
        GTEST_SKIP() << "SQLCipher is loaded with RTLD_DEEPBIND, which the sanitizer runtime refuses";
#endif
        // The fixtures are aes256.db (default cipher, key s3cret, 3 rows), aes128.db (aes-128-cbc,
        // key k128, 2 rows) and junk.db (4096 bytes of 'x', with no SQLite header).
        ASSERT_TRUE(MakeEncrypted(dir / "aes256.db", "s3cret", nullptr, 3));
        ASSERT_TRUE(MakeEncrypted(dir / "aes128.db", "k128", "aes-128-cbc", 2));
        OrvTest::WriteFile(dir / "junk.db", std::string(4096, 'x'));
    }

    // Calls DecryptDatabase_l and returns "code count" or "code".
    std::string Decrypt(const std::string& keySpec, const std::string& source, const std::string& target)
    {
        // Each call pushes a new isolated dom, so no state carries over between the calls made in
        // one test.
        OrvCore::Lua::PushDom(L, OrvCore::CDom::CreateIsolated());
        lua_setglobal(L, "dom");
        lua_pushstring(L, keySpec.c_str());
        lua_setglobal(L, "keySpec");
        lua_pushstring(L, source.c_str());
        lua_setglobal(L, "source");
        lua_pushstring(L, target.c_str());
        lua_setglobal(L, "target");
        // All return values are joined with spaces. Success yields the code and the row count, for
        // example "0 3". A failure returns only the code, which gives "-1".
        return Eval("table.concat({SLB.im.DecryptDatabase_l(dom, keySpec, source, target)}, ' ')");
    }

    // Paths are built with the / operator, which yields a std::string under this temporary
    // directory.
    OrvTest::TempDir dir;
};

TEST_F(DecryptDatabase, CiphersKeysAndFailures)
{
    struct Case
    {
        const char* name;
        const char* keySpec;
        const char* source;
        const char* expected;
        int plainCount;  // -1: no target file may exist
    } cases[] = {
        {"aes256 prefix", "aes256:s3cret", "aes256.db", "0 3", 3},
        {"aes256 prefix in capitals", "AES256:s3cret", "aes256.db", "0 3", 3},
        {"aes128 prefix", "aes128:k128", "aes128.db", "0 2", 2},
        {"no prefix means aes128", "k128", "aes128.db", "0 2", 2},
        {"wrong key", "aes256:wrong", "aes256.db", "-1", -1},
        {"wrong cipher", "aes128:s3cret", "aes256.db", "-1", -1},
        {"missing source", "aes256:s3cret", "missing.db", "-1", -1},
        {"not a database", "aes256:s3cret", "junk.db", "-1", -1},
    };
    // The observer records messages of every level, so the key check below covers trace and error
    // lines alike.
    std::vector<wxString> logged;
    OrvCore::SetLogObserver(
        [&](OrvCore::LogLevel, const wxString&, const wxString& message) { logged.push_back(message); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to its own file named after the case, so a leftover from one case
        // cannot satisfy the checks of another.
        std::string target = dir / (std::string("out-") + c.name + ".db");
        EXPECT_EQ(Decrypt(c.keySpec, dir / c.source, target), c.expected);
        // PlainCount reads the target without a key: a decrypted target shows its rows, and a
        // failed case shows -1.
        EXPECT_EQ(PlainCount(target), c.plainCount);
        if (c.plainCount < 0) {
            EXPECT_FALSE(Exists(target));
        } else {
            struct stat st;
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            // A decrypted target must be readable and writable only by its owner (mode 0600).
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    // The observer is removed before `logged` is inspected and before it goes out of scope,
    // because the lambda holds a reference to it.
    OrvCore::SetLogObserver(nullptr);
    EXPECT_FALSE(Exists(dir / "missing.db"));  // the source is never created
    for (const wxString& line : logged) {
        EXPECT_EQ(line.Find("s3cret"), wxNOT_FOUND) << line;  // the key is never logged
        EXPECT_EQ(line.Find("k128"), wxNOT_FOUND) << line;
    }
    // At least one line must have been logged, otherwise the key checks above would pass
    // vacuously.
    EXPECT_FALSE(logged.empty());
}

TEST_F(DecryptDatabase, ReplacesAnExistingTargetAndLeavesTheSourceReadable)
{
    std::string target = dir / "plain.db";
    // The target already exists with non-SQLite content; decryption must replace it rather than
    // fail or append to it.
    OrvTest::WriteFile(target, "old content");
    EXPECT_EQ(Decrypt("aes256:s3cret", dir / "aes256.db", target), "0 3");
    EXPECT_EQ(PlainCount(target), 3);
    // A second decryption from the same source shows the first run left the source usable.
    EXPECT_EQ(Decrypt("aes256:s3cret", dir / "aes256.db", dir / "again.db"), "0 3");
    // A target in a directory that does not exist fails cleanly.
    EXPECT_EQ(Decrypt("aes256:s3cret", dir / "aes256.db", dir / "no/such/dir.db"), "-1");
}

TEST_F(DecryptDatabase, RefusesATargetThatIsTheSourceFile)
{
    const std::string source = dir / "aes256.db";
    // The exact bytes are kept so that every refused case can be checked for leaving the source
    // untouched.
    const std::string original = OrvTest::ReadFile(source);
    ASSERT_FALSE(original.empty());
    // The sub directory lets "sub/.." resolve back to dir, so those spellings name the source by
    // another path.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(source.c_str(), (dir / "symlink.db").c_str()), 0);
    // A hard link shares the source's inode; only a comparison of the files themselves, not of
    // their paths, can recognise it.
    ASSERT_EQ(link(source.c_str(), (dir / "hardlink.db").c_str()), 0);
    struct Case
    {
        const char* name;
        std::string source;
        std::string target;
    } cases[] = {
        {"the same path", source, source},
        {"another spelling", source, dir / "sub/../aes256.db"},
        {"a dot component and a double slash", source, dir / "./sub/..//aes256.db"},
        {"a symbolic link to the source", source, dir / "symlink.db"},
        {"a hard link to the source", source, dir / "hardlink.db"},
        {"the source through a symbolic link", dir / "symlink.db", source},
    };
    // Only Error-level messages are collected: each refusal must be reported as an error, not
    // merely traced.
    std::vector<wxString> errors;
    OrvCore::SetLogObserver([&](OrvCore::LogLevel level, const wxString&, const wxString& message) {
        if (level == OrvCore::LogLevel::Error) errors.push_back(message);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is cleared per case so that each case must produce its own error.
        errors.clear();
        EXPECT_EQ(Decrypt("aes256:s3cret", c.source, c.target), "-1");
        EXPECT_EQ(OrvTest::ReadFile(source), original);  // still the encrypted file, byte for byte
        // -1 proves the source was not overwritten by a plain, keyless copy of itself.
        EXPECT_EQ(PlainCount(source), -1);               // not readable as plain SQLite
        EXPECT_FALSE(errors.empty());
    }
    OrvCore::SetLogObserver(nullptr);
    struct stat st;
    // lstat does not follow the link, so this checks the link itself is still a symbolic link and
    // was not turned into a regular file.
    ASSERT_EQ(lstat((dir / "symlink.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link itself was not replaced either
    EXPECT_EQ(OrvTest::ReadFile(dir / "hardlink.db"), original);
    // The source still decrypts to another file.
    EXPECT_EQ(Decrypt("aes256:s3cret", source, dir / "plain.db"), "0 3");
}
