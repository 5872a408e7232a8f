// The schema of si.db: its tables, views, indices and triggers, generated from
// the row classes (SqlRows.h, SqlEntitySets.h) so that no table or column name
// is written twice, and versioned with PRAGMA user_version.
//
// Version 6 (this one):
// - one table per row class, its columns in declaration order, with the
//   affinity of the attribute type (integers and booleans INTEGER, text TEXT,
//   byte strings BLOB); a row's key is INTEGER PRIMARY KEY AUTOINCREMENT, so an
//   id is never handed out twice, not even after the highest row was deleted;
// - but Attributes, a table without row ids (WITHOUT ROWID) whose primary key
//   (entityId, name, attributeId) holds a version's rows together in name
//   order, the order its readers want, without a second copy of them in an
//   index (about 150 bytes per entity version). attributeId is no longer a
//   row id but the writer's number for the rows of one name in one version:
//   0 for the first, 1 for a second row of that name (an external producer
//   may send a name twice), and so on; a copy of a version keeps the ids of
//   its source. Binding NULL to attributeId stores 0, binding NULL to name
//   stores ''; a second row with the same (entityId, name, attributeId) is a
//   constraint error;
// - the views EntityAttributes, IncludeExcludeFeatures, IncludeExcludePatterns
//   and RealtimeChangeDetails (inner joins of a table with the table named by
//   the view row's further columns);
// - indices for the per-entity and per-key statements of the scanners, the
//   on-change journal and the controller (see SystemIntegrityDbSchema.cpp);
//   attribute values are indexed only for the content digests, and of
//   those only a prefix (Attributes_value_digestPrefix, a partial index on
//   an expression), the only values searched; Entitys' key index holds the
//   key alone (Entitys_keyCanonical);
// - a new version's row written before its digest is known holds the
//   pending placeholder of CSqlEntity in attributeHash (NULL in files of
//   version 5 and before, which still means the same: not computed yet);
// - triggers that delete dependent rows with their owner: an entity version's
//   Attributes, a real-time change's ChangeDetails (also in the journal, which
//   copies the RealtimeChanges table with its trigger), a rule's entity sets,
//   a set's include/exclude entries, an entry's Patterns and Features.
//
// Version 1 differed only in indexing every attribute value
// (Attributes_value); the upgrade to 2 drops that index and creates the
// partial one. Version 2 lacked the DbSettings table (values the database
// keeps about how its rows were made, such as the "contents" mapping the
// stored rules were built with); the upgrade to 3 creates it, empty.
// Version 3 had Attributes with row ids (attributeId INTEGER PRIMARY KEY
// AUTOINCREMENT) and an index on (entityId, name); the upgrade to 4 copies
// every row, with its id, into the new table (a NULL name becomes '').
// Version 4 indexed whole digest values (Attributes_value_digest) and keys
// with their type, set, rule and supercededBy
// (Entitys_keyCanonical_entityType_entitySetId_integrityRuleId_supercededBy);
// the upgrade to 5 replaces both indices (the key index then held the key,
// type, set and rule: Entitys_keyCanonical_entityType_entitySetId_
// integrityRuleId). The upgrade to 6 replaces that key index by the one
// above. The upgrade from 1 creates the digest index in its current form.
//
// Upgrades: a later version N+1 adds one step to the upgrade table in the
// .cpp that takes a file from version N to N+1 in place (ALTER TABLE ... ADD
// COLUMN, CREATE INDEX, ...), and raises kSystemIntegritySchemaVersion. Ensure
// runs the steps from the file's version up to the current one and writes the
// new user_version, all in the one transaction.
//
// Threads: the functions work on the connection they are given, on the
// calling thread (normally the controller's, before any scanner starts).
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <vector>

#include "core/Dom.h"
#include "core/SqliteDatabase.h"
#include "core/XMLObject.h"
#include "plugins/im/db/SqlEntitySets.h"

namespace OrvPluginIm {

constexpr int kSystemIntegritySchemaVersion = 6;

// DbSettings: one named value the database keeps about how its rows were made
// (at most one row per name). Threads: like every row class.
class CSqlDbSetting : public OrvCore::XMLObject
{
  public:
    CSqlDbSetting();
    static wxString ElementName() { return wxT("DbSetting"); }
    wxString GetElementName() const override { return ElementName(); }

    long long m_dbSettingId = 0;  // "dbSettingId" (key)
    wxString m_name;              // "name"
    wxString m_value;             // "value"
};

class CSqlDbSettings : public CSqlRowList<CSqlDbSetting>
{
};

// The "contents" mapping (configuration "contentShortHandMapping") that the
// stored rules' sets were built with.
constexpr const char* kDbSettingContentShortHandMapping = "contentShortHandMapping";

// The stored value of a setting; false (value unchanged) when there is none.
// Throws wxSQLite3Exception.
bool GetSystemIntegrityDbSetting(wxSQLite3Database& db, const wxString& name, wxString& value);
// Stores the value of a setting, replacing the one before, in the caller's
// transaction if one is open. Throws wxSQLite3Exception.
void SetSystemIntegrityDbSetting(wxSQLite3Database& db, const wxString& name, const wxString& value);

// "Entitys_keyCanonical": the index on Entitys' key. The per-key statements
// of the scanners name it (INDEXED BY), so that no other index the planner
// might weigh equal ever serves them: a per-rule or per-state index would
// make each key cost a walk over every version of the rule or state.
const wxString& SystemIntegrityEntityKeyIndexName();

// "([attributeHash] NOTNULL AND [attributeHash]<>X'00...')": the condition
// that a version's attribute digest is stored (neither NULL nor the pending
// placeholder of CSqlEntity), for statements that must skip versions whose
// recording has not finished.
const wxString& SystemIntegrityDigestStoredCondition();

// The attribute names of content digests: the only attribute values searched
// by value (rename detection), hence the only ones indexed by value.
constexpr const char* kSystemIntegrityContentDigestNames[] = {"md5", "sha1", "sha256"};
// "([name]='md5' OR [name]='sha1' OR [name]='sha256')": the condition of the partial index on
// digest values. A statement that searches attributes by value must contain
// this text as one of its AND-ed terms, or SQLite cannot use the index.
const wxString& SystemIntegrityDigestNameCondition();
// "Attributes_value_digestPrefix": the partial index on the first
// kSystemIntegrityDigestPrefixLength characters of digest values.
const wxString& SystemIntegrityDigestValueIndexName();
// Characters of a digest value the digest index holds: 32 bits of a hex
// digest, so that two different digests rarely share an index entry (the
// search compares the whole value in the row).
constexpr int kSystemIntegrityDigestPrefixLength = 8;
// "substr(operand,1,8)": the expression the digest index holds, of operand.
wxString SystemIntegrityDigestPrefix(const wxString& operand);
// "substr([value],1,8)=substr(?4,1,8) AND +[value]=?4": the terms a
// statement that searches digest values equal to ?4 must contain (with the
// name condition), or SQLite cannot use the digest index.
const wxString& SystemIntegrityDigestValueTerms();

// One object of the schema: type is "table", "index", "view" or "trigger".
struct SystemIntegritySchemaObject
{
    wxString type;
    wxString name;
    wxString sql;
};

// The objects of the current schema version, in creation order.
std::vector<SystemIntegritySchemaObject> SystemIntegritySchemaObjects();

// "CREATE TABLE [table] ([column] TYPE,...);" from row's declared attributes.
wxString SqlCreateTableStatement(const OrvCore::XMLObject& row, const wxString& table);

// The CREATE TABLE statement of Attributes (without row ids, see above).
const wxString& SystemIntegrityAttributesTableStatement();

// Gives the database the current schema, or checks that it has it:
// - a file of the current version that holds every object of the schema is
//   left untouched (nothing is written, no write lock is taken);
// - an empty file (user_version 0, no objects) gets the full schema and the
//   current user_version;
// - a file of an older version is upgraded in place;
// all changes in one immediate transaction (a savepoint when the caller has a
// transaction open). Only the controller's connection calls it. Refused, with the reason in error and the
// file unchanged: a newer (or negative) user_version, a non-empty file at version 0, a file of the current
// version that lacks an object of the schema, and any database error. Returns whether the schema is in place
// afterwards.
bool EnsureSystemIntegritySchema(wxSQLite3Database& db, wxString& error);

// Checks, without writing, that db holds the current schema (a file that
// the controller created or upgraded); false with the reason in error for
// anything else, including an empty database.
bool VerifySystemIntegritySchema(wxSQLite3Database& db, wxString& error);

// Checks an existing si.db file before a writing connection opens it (which
// switches the file to the write-ahead log and so changes its header). The
// look creates nothing: without a -wal file beside it the file is read as
// immutable, so a foreign file in write-ahead mode gets no -wal or -shm file.
// With mayCreate (the controller): true when the file is missing or empty, or
// holds no objects yet (it will get the schema), or holds the current
// schema. Without it (every other connection): true only for a file with the
// current schema. False, with the reason in error and the file unchanged,
// for anything else. dom gives the busy timeout of the look.
bool CheckSystemIntegrityDbFile(const OrvCore::CDom& dom, const wxString& path, wxString& error,
                                bool mayCreate = true);

// The path of si.db: the setting "orp.im.dbPath", else si.db in the
// plugin's work directory (created 0700 when missing); empty when neither is usable.
wxString GetSystemIntegrityDbPath(OrvCore::CDom& dom);

// PRAGMA user_version of the main database.
int GetSystemIntegritySchemaVersion(wxSQLite3Database& db);

}  // namespace OrvPluginIm
