// The two back ends of the site database for tests that run the same table of
// cases against both. SQLite is a file in the test's directory; PostgreSQL is a
// fresh database on the server named by CORVANE_TEST_PG_URL (scripts/test.sh starts
// one). Without it the PostgreSQL cases skip, unless CORVANE_TEST_REQUIRE_PG is set
// (the test script sets it): then they fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "site/database.h"

namespace corvane::testsupport {

enum class DbKind { Sqlite, Postgres };

inline std::string DbKindName(const ::testing::TestParamInfo<DbKind>& info) {
    return info.param == DbKind::Sqlite ? "Sqlite" : "Postgres";
}

// One database for one test: made in SetUp, dropped in TearDown.
class TestDatabase {
public:
    // The URL of a new empty database, or empty with the test already failed or
    // skipped (the caller returns when it is empty).
    std::string Make(DbKind kind, const std::string& dir) {
        if (kind == DbKind::Sqlite) return url_ = "sqlite:" + dir + "/test.db";
        const char* base = std::getenv("CORVANE_TEST_PG_URL");
        if (!base || !*base) {
            if (std::getenv("CORVANE_TEST_REQUIRE_PG"))
                ADD_FAILURE() << "CORVANE_TEST_PG_URL is not set: the PostgreSQL server of the test script is missing";
            return {};
        }
        std::string error;
        admin_ = site::OpenDatabase(base, site::OpenMode::ReadWrite, &error);
        if (!admin_) {
            ADD_FAILURE() << error;
            return {};
        }
        name_ = "cvtest_" + std::to_string(std::random_device{}());
        if (!admin_->Exec("CREATE DATABASE " + name_)) {
            ADD_FAILURE() << admin_->Error();
            return {};
        }
        std::string url = base;
        const size_t slash = url.rfind('/');
        return url_ = url.substr(0, slash + 1) + name_;
    }
    ~TestDatabase() {
        if (admin_ && !name_.empty()) admin_->Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    const std::string& Url() const { return url_; }

private:
    std::unique_ptr<site::Database> admin_;
    std::string name_, url_;
};

// GTEST_SKIP when the PostgreSQL case has no server (and none is required).
#define CORVANE_NEED_DATABASE(url)                                                         \
    do {                                                                                   \
        if ((url).empty()) {                                                               \
            if (::testing::Test::HasFailure()) return;                                     \
            GTEST_SKIP() << "no PostgreSQL server: set CORVANE_TEST_PG_URL (scripts/test.sh does)"; \
        }                                                                                  \
    } while (0)

}  // namespace corvane::testsupport
