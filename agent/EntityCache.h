// CEntityCache: the entity versions the agent has received from the plugin,
// kept in "<work>/agent/entities.db" so that an event delivered later can be
// written as one self-contained document (keys, digests and attributes of its
// old and new version) even after the plugin has purged the old version.
//
// Ownership: one cache per opener (the delivery thread); not thread-safe.
// Versions are dropped once the events that name them as the old version have
// gone out, so the cache holds about one version per monitored entity.
// Errors: every operation returns false (or an empty result) with LastError()
// set; nothing throws.
#pragma once

#include <sqlite3.h>

#include <string>

namespace OrvAgent {

struct CachedEntity
{
    long long id = 0;
    std::string type;
    long long ruleId = 0;
    std::string key;
    std::string fastHash;
    long long fingerprinted = 0;
    std::string attributesJson;  // JSON array of {"name","value"[,"friendlyValue"]}
};

class CEntityCache
{
  public:
    CEntityCache() = default;
    ~CEntityCache();
    CEntityCache(const CEntityCache&) = delete;
    CEntityCache& operator=(const CEntityCache&) = delete;

    bool Open(const std::string& path);
    void Close();
    // Inserts or replaces the version with that id (a re-delivered page is harmless).
    bool Put(const CachedEntity& entity);
    // False when absent (LastError empty) or on error (LastError set).
    bool Get(long long id, CachedEntity& entity);
    bool Delete(long long firstId, long long lastId);
    bool Begin();
    bool Commit();
    const std::string& LastError() const { return m_error; }

  private:
    bool Exec(const char* sql);
    bool Fail(const char* what);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_put = nullptr;
    sqlite3_stmt* m_get = nullptr;
    sqlite3_stmt* m_delete = nullptr;
    std::string m_error;
};

}  // namespace OrvAgent
