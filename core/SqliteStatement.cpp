// Prepared statements of one SQLite connection: the use guard and the store.
#include "core/SqliteStatement.h"

#include <sqlite3.h>

namespace OrvCore {

CSqliteStatementUse::~CSqliteStatementUse()
{
    try {
        m_statement.Reset();
    } catch (...) {
        // Reset repeats the error of a failed step, which the caller has
        // already received.
    }
    try {
        m_statement.ClearBindings();
    } catch (...) {
        // Clearing cannot fail on a valid statement; nothing may escape here.
    }
}

CSqliteStatementStore::CSqliteStatementStore(size_t count) : m_statements(count) {}

CSqliteStatementStore::~CSqliteStatementStore()
{
    Finalize();
}

void CSqliteStatementStore::Prepare(wxSQLite3Database& db, const std::vector<wxString>& texts)
{
    if (texts.size() != m_statements.size()) {
        throw wxSQLite3Exception(SQLITE_MISUSE, wxString::Format("%zu statement texts for %zu statements",
                                                                 texts.size(), m_statements.size()));
    }
    for (size_t i = 0; i < m_statements.size(); ++i) {
        if (m_statements[i]) continue;
        m_statements[i].reset(new wxSQLite3Statement(db.PrepareStatement(texts[i])));
    }
}

wxSQLite3Statement* CSqliteStatementStore::Get(size_t index) const
{
    return index < m_statements.size() ? m_statements[index].get() : nullptr;
}

bool CSqliteStatementStore::IsPrepared() const
{
    for (const auto& statement : m_statements)
        if (!statement) return false;
    return true;
}

void CSqliteStatementStore::Finalize()
{
    for (auto& statement : m_statements) statement.reset();
}

}  // namespace OrvCore
