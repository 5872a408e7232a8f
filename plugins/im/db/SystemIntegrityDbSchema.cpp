// Schema of si.db: generation from the row classes, creation, checking and
// in-place upgrade.
#include "plugins/im/db/SystemIntegrityDbSchema.h"

#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

#include "core/Log.h"
#include "core/SqliteDatabase.h"
#include "core/SqliteTransaction.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"

namespace OrvPluginIm {

namespace {

const char* const kComponent = "orp.im.db";

wxString Quote(const wxString& name)
{
    return wxT("[") + name + wxT("]");
}

// A text literal for SQL: internal names only (entity type names).
wxString Literal(const wxString& text)
{
    wxString escaped(text);
    escaped.Replace(wxT("'"), wxT("''"));
    return wxT("'") + escaped + wxT("'");
}

const wxString& ColumnType(OrvCore::XMLAttrType type)
{
    static const wxString* integer = new wxString(wxT("INTEGER"));
    static const wxString* text = new wxString(wxT("TEXT"));
    static const wxString* blob = new wxString(wxT("BLOB"));
    switch (type) {
        case OrvCore::XMLAttrType::Text:
            return *text;
        case OrvCore::XMLAttrType::Blob:
            return *blob;
        case OrvCore::XMLAttrType::Int64:
        case OrvCore::XMLAttrType::Int32:
        case OrvCore::XMLAttrType::Bool:
            break;
    }
    return *integer;
}

bool Declares(const OrvCore::XMLObject& row, const wxString& column)
{
    for (size_t i = 0; i < row.GetAttributeCount(); ++i) {
        if (row.GetAttributeAt(i).decl->name == column) return true;
    }
    return false;
}

class SchemaBuilder
{
  public:
    std::vector<SystemIntegritySchemaObject> objects;

    void Table(const OrvCore::XMLObject& row, const wxString& table)
    {
        Add(wxT("table"), table, SqlCreateTableStatement(row, table));
    }

    void Table(const wxString& table, const wxString& sql) { Add(wxT("table"), table, sql); }

    // An index named name on one expression (or column) over table,
    // holding only the rows that match where when that is given.
    void ExpressionIndex(const wxString& table, const wxString& name, const wxString& expression,
                         const wxString& where)
    {
        Add(wxT("index"), name,
            wxT("CREATE INDEX ") + Quote(name) + wxT(" ON ") + Quote(table) + wxT(" (") + expression +
                wxT(")") + (where.empty() ? wxString() : wxT(" WHERE ") + where) + wxT(";"));
    }

    // An index on columns of table, named after them (and suffix, when
    // given), holding only the rows that match where when that is given.
    void Index(const wxString& table, std::initializer_list<wxString> columns,
               const wxString& suffix = wxString(), const wxString& where = wxString())
    {
        wxString name = table;
        wxString list;
        for (const wxString& column : columns) {
            name << wxT('_') << column;
            if (!list.empty()) list << wxT(',');
            list << Quote(column);
        }
        if (!suffix.empty()) name << wxT('_') << suffix;
        Add(wxT("index"), name,
            wxT("CREATE INDEX ") + Quote(name) + wxT(" ON ") + Quote(table) + wxT(" (") + list + wxT(")") +
                (where.empty() ? wxString() : wxT(" WHERE ") + where) + wxT(";"));
    }

    // A view over left joined with right on joinColumn. Its columns are the
    // attributes declared by viewRow, in order, each taken from left when
    // left's row declares it and from right otherwise.
    void JoinView(const OrvCore::XMLObject& viewRow, const wxString& view, const OrvCore::XMLObject& leftRow,
                  const wxString& left, const OrvCore::XMLObject& rightRow, const wxString& right,
                  const wxString& joinColumn)
    {
        wxString columns;
        for (size_t i = 0; i < viewRow.GetAttributeCount(); ++i) {
            const wxString& column = viewRow.GetAttributeAt(i).decl->name;
            wxString source;
            if (Declares(leftRow, column)) {
                source = left;
            } else if (Declares(rightRow, column)) {
                source = right;
            } else {
                throw wxSQLite3Exception(
                    WXSQLITE_ERROR,
                    wxString::Format(wxT("view %s: no table has the column %s"), view, column));
            }
            if (!columns.empty()) columns << wxT(',');
            columns << Quote(source) << wxT('.') << Quote(column) << wxT(" AS ") << Quote(column);
        }
        Add(wxT("view"), view,
            wxT("CREATE VIEW ") + Quote(view) + wxT(" AS SELECT ") + columns + wxT(" FROM ") + Quote(left) +
                wxT(" INNER JOIN ") + Quote(right) + wxT(" ON ") + Quote(left) + wxT('.') +
                Quote(joinColumn) + wxT('=') + Quote(right) + wxT('.') + Quote(joinColumn) + wxT(";"));
    }

    // A trigger that runs body (statements that may use OLD) after each
    // delete from table.
    void AfterDelete(const wxString& table, const wxString& what, const wxString& body)
    {
        const wxString name = table + wxT("_Delete") + what;
        Add(wxT("trigger"), name,
            wxT("CREATE TRIGGER ") + Quote(name) + wxT(" AFTER DELETE ON ") + Quote(table) + wxT(" BEGIN ") +
                body + wxT(" END;"));
    }

  private:
    void Add(const wxString& type, const wxString& name, const wxString& sql)
    {
        objects.push_back(SystemIntegritySchemaObject{type, name, sql});
    }
};

// "DELETE FROM [table] WHERE [column]=OLD.[ownerColumn]" plus an extra condition.
wxString DeleteDependents(const wxString& table, const wxString& column, const wxString& ownerColumn,
                          const wxString& extra = wxString())
{
    return wxT("DELETE FROM ") + Quote(table) + wxT(" WHERE ") + Quote(column) + wxT("=OLD.") +
           Quote(ownerColumn) + extra + wxT(";");
}

// The index of version 1 on every attribute value, which version 2 replaced
// by a partial index on content digest values; version 5 indexes only a
// prefix of those values.
const wxChar* const kVersion1ValueIndex = wxT("Attributes_value");
const wxChar* const kVersion4DigestValueIndex = wxT("Attributes_value_digest");
// The index of versions 1 to 4 on a key with its type, set, rule and
// supercededBy, which version 5 replaced by one on the key with its type,
// set and rule, and version 6 by one on the key alone.
const wxChar* const kVersion4KeyIndex =
    wxT("Entitys_keyCanonical_entityType_entitySetId_integrityRuleId_supercededBy");
const wxChar* const kVersion5KeyIndex = wxT("Entitys_keyCanonical_entityType_entitySetId_integrityRuleId");

// Creates the objects of the current schema that the file lacks and that
// wanted selects (in creation order).
void CreateMissingObjects(wxSQLite3Database& db,
                          const std::function<bool(const SystemIntegritySchemaObject&)>& wanted)
{
    for (const SystemIntegritySchemaObject& object : SystemIntegritySchemaObjects()) {
        if (!wanted(object)) continue;
        wxSQLite3Statement exists =
            db.PrepareStatement(wxT("SELECT count(*) FROM main.sqlite_master WHERE name=?1;"));
        exists.Bind(1, object.name);
        if (exists.ExecuteScalar() == 0) db.ExecuteUpdate(object.sql);
    }
}

// The version-3 table is renamed aside, the new one created under the
// table's name and filled in key order, the old one (with its indices)
// dropped. Views and triggers naming the table are dropped first, so that
// the rename rewrites none of them, and created again from the schema.
void RebuildAttributesTable(wxSQLite3Database& db)
{
    const wxString table = CSqlAttributes::ElementName();
    const wxString aside = table + wxT("_version3");
    const wxString quoted = Quote(table);
    std::vector<SystemIntegritySchemaObject> dependents, own;
    for (const SystemIntegritySchemaObject& object : SystemIntegritySchemaObjects()) {
        if (object.name == table) continue;
        if (object.type == wxT("index") && object.name.StartsWith(table + wxT("_")))
            own.push_back(object);
        else if ((object.type == wxT("view") || object.type == wxT("trigger")) && object.sql.Contains(quoted))
            dependents.push_back(object);
    }
    for (const SystemIntegritySchemaObject& object : dependents)
        db.ExecuteUpdate(wxT("DROP ") + object.type.Upper() + wxT(" IF EXISTS ") + Quote(object.name) +
                         wxT(";"));
    db.ExecuteUpdate(wxT("ALTER TABLE ") + quoted + wxT(" RENAME TO ") + Quote(aside) + wxT(";"));
    db.ExecuteUpdate(SystemIntegrityAttributesTableStatement());
    const CSqlAttribute a;
    wxString columns;
    for (size_t i = 0; i < a.GetAttributeCount(); ++i)
        columns << (i ? wxT(",") : wxT("")) << Quote(a.GetAttributeAt(i).decl->name);
    db.ExecuteUpdate(wxT("INSERT INTO ") + quoted + wxT(" (") + columns + wxT(") SELECT ") + columns +
                     wxT(" FROM ") + Quote(aside) + wxT(" ORDER BY ") +
                     Quote(a.GetAttributeName(&a.m_entityId)) + wxT(",") +
                     Quote(a.GetAttributeName(&a.m_name)) + wxT(",") +
                     Quote(a.GetAttributeName(&a.m_attributeId)) + wxT(";"));
    db.ExecuteUpdate(wxT("DROP TABLE ") + Quote(aside) + wxT(";"));
    for (const SystemIntegritySchemaObject& object : own) db.ExecuteUpdate(object.sql);
    for (const SystemIntegritySchemaObject& object : dependents) db.ExecuteUpdate(object.sql);
}

// Upgrade steps: kUpgradeSteps[v - 1] takes a file from version v to v + 1.
// Version 1 is the first; a later version appends its step here.
const std::vector<std::function<void(wxSQLite3Database&)>>& UpgradeSteps()
{
    static const auto* steps = new std::vector<std::function<void(wxSQLite3Database&)>>{
        // 1 -> 2: the index on every attribute value goes (only the content
        // digests are ever searched by value); the index on the digests
        // takes its place (in the form of the current version, made by the
        // last step).
        [](wxSQLite3Database& db) {
            db.ExecuteUpdate(wxT("DROP INDEX IF EXISTS ") + Quote(kVersion1ValueIndex) + wxT(";"));
        },
        // 2 -> 3: the settings table and its index come, empty (what a file
        // already has of them is kept). The rows of a version-2 file stay as
        // they are.
        [](wxSQLite3Database& db) {
            const wxString table = CSqlDbSettings::ElementName();
            CreateMissingObjects(db, [&table](const SystemIntegritySchemaObject& object) {
                return object.name == table || object.name.StartsWith(table + wxT("_"));
            });
        },
        // 3 -> 4: Attributes becomes a table without row ids keyed by
        // (entityId, name, attributeId), which replaces the index on
        // (entityId, name). Every row is copied with its id (unique in a
        // version-3 file, so unique within its entity and name); the views
        // and triggers that name the table are made again around the copy.
        [](wxSQLite3Database& db) { RebuildAttributesTable(db); },
        // 4 -> 5: the digest index keeps only a prefix of each digest
        // value; the key index loses supercededBy. Rows are not touched.
        [](wxSQLite3Database& db) {
            db.ExecuteUpdate(wxT("DROP INDEX IF EXISTS ") + Quote(kVersion4DigestValueIndex) + wxT(";"));
            db.ExecuteUpdate(wxT("DROP INDEX IF EXISTS ") + Quote(kVersion4KeyIndex) + wxT(";"));
            CreateMissingObjects(
                db, [](const SystemIntegritySchemaObject& object) { return object.type == wxT("index"); });
        },
        // 5 -> 6: the key index holds the key alone. Rows are not touched:
        // a version-5 file's rows without a digest hold NULL, which means
        // what the pending placeholder of version 6 means.
        [](wxSQLite3Database& db) {
            db.ExecuteUpdate(wxT("DROP INDEX IF EXISTS ") + Quote(kVersion5KeyIndex) + wxT(";"));
            CreateMissingObjects(
                db, [](const SystemIntegritySchemaObject& object) { return object.type == wxT("index"); });
        },
    };
    return *steps;
}

// (type, name) of every object in the main database.
std::map<wxString, wxString> ExistingObjects(wxSQLite3Database& db)
{
    std::map<wxString, wxString> objects;
    wxSQLite3ResultSet rows = db.ExecuteQuery(wxT("SELECT name, type FROM main.sqlite_master;"));
    while (rows.NextRow()) objects[rows.GetString(0).Lower()] = rows.GetString(1);
    return objects;
}

// Empty when the file holds every object of the current schema, else the first missing one.
wxString FindMissingObject(wxSQLite3Database& db)
{
    const std::map<wxString, wxString> existing = ExistingObjects(db);
    for (const SystemIntegritySchemaObject& object : SystemIntegritySchemaObjects()) {
        auto found = existing.find(object.name.Lower());
        if (found == existing.end() || found->second != object.type)
            return object.type + wxT(" ") + object.name;
    }
    return wxString();
}

enum class Plan
{
    Keep,
    Create,
    Upgrade,
    Refuse
};

// What to do with a file of version holding objectCount objects; error
// explains a refusal.
Plan Decide(wxSQLite3Database& db, int version, int objectCount, wxString& error)
{
    if (version == kSystemIntegritySchemaVersion) {
        const wxString missing = FindMissingObject(db);
        if (missing.empty()) return Plan::Keep;
        error =
            wxString::Format(wxT("the integrity database has schema version %d but lacks the %s; it is left "
                                 "unchanged"),
                             version, missing);
        return Plan::Refuse;
    }
    if (version > kSystemIntegritySchemaVersion || version < 0) {
        error =
            wxString::Format(wxT("the integrity database has schema version %d, which this program (schema "
                                 "version %d) does not know; it is left unchanged"),
                             version, kSystemIntegritySchemaVersion);
        return Plan::Refuse;
    }
    if (version == 0) {
        if (objectCount == 0) return Plan::Create;
        error =
            wxString::Format(wxT("the file holds %d schema objects but no integrity database schema version; "
                                 "it is left unchanged"),
                             objectCount);
        return Plan::Refuse;
    }
    return Plan::Upgrade;
}

int CountObjects(wxSQLite3Database& db)
{
    return db.ExecuteScalar(wxT("SELECT count(*) FROM main.sqlite_master;"));
}

}  // namespace

wxString SqlCreateTableStatement(const OrvCore::XMLObject& row, const wxString& table)
{
    wxString columns;
    for (size_t i = 0; i < row.GetAttributeCount(); ++i) {
        const OrvCore::XMLObject::AttributeDecl& decl = *row.GetAttributeAt(i).decl;
        if (!columns.empty()) columns << wxT(',');
        columns << Quote(decl.name) << wxT(' ');
        if (OrvCore::HasFlag(decl.flags, OrvCore::XMLAttr::Key) &&
            &row.GetAttributeAt(i) == row.GetKeyAttribute())
            columns << wxT("INTEGER PRIMARY KEY AUTOINCREMENT");
        else
            columns << ColumnType(decl.type);
    }
    return wxT("CREATE TABLE ") + Quote(table) + wxT(" (") + columns + wxT(");");
}

const wxString& SystemIntegrityAttributesTableStatement()
{
    static const wxString* sql = [] {
        const CSqlAttribute a;
        const wxString id = Quote(a.GetAttributeName(&a.m_attributeId)),
                       entity = Quote(a.GetAttributeName(&a.m_entityId)),
                       name = Quote(a.GetAttributeName(&a.m_name));
        wxString columns;
        for (size_t i = 0; i < a.GetAttributeCount(); ++i) {
            const OrvCore::XMLObject::AttributeDecl& decl = *a.GetAttributeAt(i).decl;
            const wxString column = Quote(decl.name);
            columns << column << wxT(' ') << ColumnType(decl.type);
            // A key column cannot be NULL in a table without row ids. A
            // writer that binds NULL (a row object's 0 id, SQL that copied
            // the version-3 form "NULL AS attributeId") gets the default,
            // as does a name that could not be converted.
            if (column == id) columns << wxT(" NOT NULL ON CONFLICT REPLACE DEFAULT 0");
            if (column == name) columns << wxT(" NOT NULL ON CONFLICT REPLACE DEFAULT ''");
            columns << wxT(',');
        }
        return new wxString(wxT("CREATE TABLE ") + Quote(CSqlAttributes::ElementName()) + wxT(" (") +
                            columns + wxT("PRIMARY KEY (") + entity + wxT(",") + name + wxT(",") + id +
                            wxT(")) WITHOUT ROWID;"));
    }();
    return *sql;
}

const wxString& SystemIntegrityEntityKeyIndexName()
{
    static const wxString* name = [] {
        const CSqlEntity e;
        return new wxString(CSqlEntitys::ElementName() + wxT("_") + e.GetAttributeName(&e.m_keyCanonical));
    }();
    return *name;
}

const wxString& SystemIntegrityDigestStoredCondition()
{
    static const wxString* condition = [] {
        const CSqlEntity e;
        const wxString column = Quote(e.GetAttributeName(&e.m_attributeHash));
        wxString pending = wxT("X'");
        for (size_t i = 0; i < CSqlEntity::PendingAttributeHash().size(); ++i)
            pending << wxString::Format(wxT("%02X"),
                                        static_cast<unsigned char>(CSqlEntity::PendingAttributeHash()[i]));
        pending << wxT("'");
        return new wxString(wxT("(") + column + wxT(" NOTNULL AND ") + column + wxT("<>") + pending +
                            wxT(")"));
    }();
    return *condition;
}

const wxString& SystemIntegrityDigestNameCondition()
{
    static const wxString* condition = [] {
        // Equalities joined by OR, not IN: SQLite evaluates the condition
        // for every inserted row, and an IN list of three or more values
        // builds a temporary table each time.
        const CSqlAttribute a;
        const wxString column = Quote(a.GetAttributeName(&a.m_name));
        wxString terms;
        for (const char* digest : kSystemIntegrityContentDigestNames) {
            if (!terms.empty()) terms << wxT(" OR ");
            terms << column << wxT('=') << Literal(wxString::FromAscii(digest));
        }
        return new wxString(wxT("(") + terms + wxT(")"));
    }();
    return *condition;
}

const wxString& SystemIntegrityDigestValueIndexName()
{
    static const wxString* name = [] {
        const CSqlAttribute a;
        return new wxString(CSqlAttributes::ElementName() + wxT("_") + a.GetAttributeName(&a.m_value) +
                            wxT("_digestPrefix"));
    }();
    return *name;
}

wxString SystemIntegrityDigestPrefix(const wxString& operand)
{
    return wxString::Format(wxT("substr(%s,1,%d)"), operand, kSystemIntegrityDigestPrefixLength);
}

const wxString& SystemIntegrityDigestValueTerms()
{
    static const wxString* terms = [] {
        const CSqlAttribute a;
        const wxString value = Quote(a.GetAttributeName(&a.m_value));
        // "+": SQLite substitutes the value of "[value]=?4" for the column
        // in the other terms, which turns the prefix term into one the index
        // no longer matches; the unary plus keeps it from doing that and
        // changes nothing else (both sides are text).
        return new wxString(SystemIntegrityDigestPrefix(value) + wxT("=") +
                            SystemIntegrityDigestPrefix(wxT("?4")) + wxT(" AND +") + value + wxT("=?4"));
    }();
    return *terms;
}

std::vector<SystemIntegritySchemaObject> SystemIntegritySchemaObjects()
{
    SchemaBuilder schema;

    const CSqlAttribute attribute;
    const CSqlChangeDetail changeDetail;
    const CSqlEntity entity;
    const CSqlFeature feature;
    const CSqlIncludeExclude includeExclude;
    const CSqlIntegrityEvent event;
    const CSqlIntegrityRule rule;
    const CSqlPattern pattern;
    const CSqlRealtimeChange realtimeChange;
    const CSqlScan scan;
    const CSqlScanEntitySetId scanEntitySetId;
    const CSqlScanIntegrityRuleId scanIntegrityRuleId;
    const CSqlSubscan subscan;
    const CSqlDbSetting dbSetting;

    const wxString attributes = CSqlAttributes::ElementName();
    const wxString changeDetails = CSqlChangeDetails::ElementName();
    const wxString entitys = CSqlEntitys::ElementName();
    const wxString features = CSqlFeatures::ElementName();
    const wxString includeExcludes = CSqlIncludeExcludes::ElementName();
    const wxString events = CSqlIntegrityEvents::ElementName();
    const wxString rules = CSqlIntegrityRules::ElementName();
    const wxString patterns = CSqlPatterns::ElementName();
    const wxString realtimeChanges = CSqlRealtimeChanges::ElementName();
    const wxString scans = CSqlScans::ElementName();
    const wxString scanEntitySetIds = CSqlScanEntitySetIds::ElementName();
    const wxString scanIntegrityRuleIds = CSqlScanIntegrityRuleIds::ElementName();
    const wxString subscans = CSqlSubscans::ElementName();

    // ---- tables
    schema.Table(attributes, SystemIntegrityAttributesTableStatement());
    schema.Table(changeDetail, changeDetails);
    schema.Table(entity, entitys);
    schema.Table(feature, features);
    schema.Table(includeExclude, includeExcludes);
    schema.Table(event, events);
    schema.Table(rule, rules);
    schema.Table(pattern, patterns);
    schema.Table(realtimeChange, realtimeChanges);
    schema.Table(scan, scans);
    schema.Table(scanEntitySetId, scanEntitySetIds);
    schema.Table(scanIntegrityRuleId, scanIntegrityRuleIds);
    schema.Table(subscan, subscans);
    schema.Table(dbSetting, CSqlDbSettings::ElementName());
    std::vector<std::unique_ptr<CSqlEntitySet>> sets;
    for (const wxString& type : SqlEntitySetTypes()) {
        sets.push_back(CreateSqlEntitySet(type));
        schema.Table(*sets.back(), sets.back()->GetTableName());
    }

    // ---- indices. SQLite appends the row id (entityId, ...) to every index
    // of a table with row ids, so a range or order on the id follows an
    // equality prefix; an index of Attributes ends with its key instead.
    auto name = [](const OrvCore::XMLObject& row, const void* field) { return row.GetAttributeName(field); };
    // Per key: previous, current and live versions of a key in one set and
    // rule; the current version of a key in any set; the resumable
    // gathering query (keyCanonical order after a checkpoint). The key
    // alone: a key has a few versions (one per set, rule and type, plus
    // history), which the statements read anyway, so the type, set and
    // rule would narrow little for about 8 bytes per version; the row id
    // the index ends with bounds the per-key statements to the versions
    // before the scan's start. With one equality column the planner would
    // weigh the per-rule index below equal for a key's previous version, so
    // the scanners' per-key statements name this one (INDEXED BY; the plans
    // are checked by a test). supercededBy is not in it: the index would be
    // rewritten whenever a version's supercededBy changes (every current
    // row twice in each incremental scan).
    schema.ExpressionIndex(entitys, SystemIntegrityEntityKeyIndexName(),
                           Quote(name(entity, &entity.m_keyCanonical)), wxString());
    // Per state of the chain: the provisional rename links pointing to one
    // old version (supercededBy=id), and per type the current (NULL) and
    // unconfirmed (0) versions below a scan's starting id (reset, baseline
    // deprecation, delete detection); the history purges (-1, >0).
    schema.Index(entitys, {name(entity, &entity.m_supercededBy), name(entity, &entity.m_entityType)});
    // Per rule: the controller's rules-without-current-entities query and the
    // deprecation of a retired rule's current versions.
    schema.Index(entitys, {name(entity, &entity.m_integrityRuleId), name(entity, &entity.m_supercededBy)});
    // The attributes of one version in name order (digest, copy, one
    // attribute, two versions interleaved) are the Attributes table's own
    // key order: no index.
    // Rename detection: older versions with the same content digest value.
    // Only the content digests are ever searched by value, so only their
    // rows are indexed: an index on every value would take a third of the
    // file and a random page write per attribute. Of each digest only a
    // prefix is indexed, which tells digests apart as well as the whole
    // (a 64-digit SHA-256 took 70 bytes per version). The statement that
    // searches repeats the condition and the prefix expression word for
    // word so that the planner can use the index.
    schema.ExpressionIndex(attributes, SystemIntegrityDigestValueIndexName(),
                           SystemIntegrityDigestPrefix(Quote(name(attribute, &attribute.m_value))),
                           SystemIntegrityDigestNameCondition());
    // The journal row of a key; the processed records of a key.
    schema.Index(realtimeChanges, {name(realtimeChange, &realtimeChange.m_entityType),
                                   name(realtimeChange, &realtimeChange.m_keyCanonical)});
    // The details of one change in time order.
    schema.Index(changeDetails, {name(changeDetail, &changeDetail.m_realtimeChangeId),
                                 name(changeDetail, &changeDetail.m_whenChangedFirst)});
    // The entries of one set; the patterns and features of one entry.
    schema.Index(includeExcludes, {name(includeExclude, &includeExclude.m_entitySetId),
                                   name(includeExclude, &includeExclude.m_entityType)});
    schema.Index(patterns, {name(pattern, &pattern.m_includeExcludeId)});
    schema.Index(features, {name(feature, &feature.m_includeExcludeId)});
    // Events of a time range.
    schema.Index(events, {name(event, &event.m_recorded)});
    // The subscans, sets and rules of one scan.
    schema.Index(subscans, {name(subscan, &subscan.m_scanId)});
    schema.Index(scanEntitySetIds, {name(scanEntitySetId, &scanEntitySetId.m_scanId)});
    schema.Index(scanIntegrityRuleIds, {name(scanIntegrityRuleId, &scanIntegrityRuleId.m_scanId)});
    // A setting by name.
    schema.Index(CSqlDbSettings::ElementName(), {name(dbSetting, &dbSetting.m_name)});

    // ---- views
    schema.JoinView(CSqlEntityAttribute(), CSqlEntityAttributes::ElementName(), entity, entitys, attribute,
                    attributes, name(entity, &entity.m_entityId));
    schema.JoinView(CSqlIncludeExcludeFeature(), CSqlIncludeExcludeFeatures::ElementName(), feature, features,
                    includeExclude, includeExcludes, name(feature, &feature.m_includeExcludeId));
    schema.JoinView(CSqlIncludeExcludePattern(), CSqlIncludeExcludePatterns::ElementName(), pattern, patterns,
                    includeExclude, includeExcludes, name(pattern, &pattern.m_includeExcludeId));
    schema.JoinView(CSqlRealtimeChangeDetail(), CSqlRealtimeChangeDetails::ElementName(), realtimeChange,
                    realtimeChanges, changeDetail, changeDetails,
                    name(realtimeChange, &realtimeChange.m_realtimeChangeId));

    // ---- dependent rows go with their owner
    schema.AfterDelete(entitys, attributes,
                       DeleteDependents(attributes, name(attribute, &attribute.m_entityId),
                                        name(entity, &entity.m_entityId)));
    schema.AfterDelete(realtimeChanges, changeDetails,
                       DeleteDependents(changeDetails, name(changeDetail, &changeDetail.m_realtimeChangeId),
                                        name(realtimeChange, &realtimeChange.m_realtimeChangeId)));
    wxString ruleSets;
    for (const std::unique_ptr<CSqlEntitySet>& set : sets) {
        ruleSets << DeleteDependents(set->GetTableName(), name(*set, &set->m_integrityRuleId),
                                     name(rule, &rule.m_integrityRuleId))
                 << wxT(' ');
        schema.AfterDelete(
            set->GetTableName(), includeExcludes,
            DeleteDependents(includeExcludes, name(includeExclude, &includeExclude.m_entitySetId),
                             name(*set, &set->m_entitySetId),
                             wxT(" AND ") + Quote(name(includeExclude, &includeExclude.m_entityType)) +
                                 wxT("=") + Literal(set->GetEntityType())));
    }
    schema.AfterDelete(rules, wxT("Sets"), ruleSets);
    schema.AfterDelete(includeExcludes, patterns + features,
                       DeleteDependents(patterns, name(pattern, &pattern.m_includeExcludeId),
                                        name(includeExclude, &includeExclude.m_includeExcludeId)) +
                           wxT(' ') +
                           DeleteDependents(features, name(feature, &feature.m_includeExcludeId),
                                            name(includeExclude, &includeExclude.m_includeExcludeId)));
    return schema.objects;
}

CSqlDbSetting::CSqlDbSetting()
{
    AddAttribute(wxT("dbSettingId"), &m_dbSettingId, 0, OrvCore::XMLAttr::Key);
    AddAttribute(wxT("name"), &m_name);
    AddAttribute(wxT("value"), &m_value);
}

bool GetSystemIntegrityDbSetting(wxSQLite3Database& db, const wxString& name, wxString& value)
{
    const CSqlDbSetting row;
    wxSQLite3Statement select = db.PrepareStatement(
        wxString::Format(wxT("SELECT [%s] FROM [%s] WHERE [%s]=?1 ORDER BY [%s] DESC LIMIT 1;"),
                         row.GetAttributeName(&row.m_value), CSqlDbSettings::ElementName(),
                         row.GetAttributeName(&row.m_name), row.GetAttributeName(&row.m_dbSettingId)));
    select.Bind(1, name);
    wxSQLite3ResultSet result = select.ExecuteQuery();
    if (!result.NextRow()) return false;
    value = result.GetAsString(0);
    return true;
}

void SetSystemIntegrityDbSetting(wxSQLite3Database& db, const wxString& name, const wxString& value)
{
    CSqlDbSetting row;
    OrvCore::CSqliteTransaction transaction(db, kComponent, OrvCore::CSqliteTransaction::Immediate);
    wxSQLite3Statement remove = db.PrepareStatement(wxString::Format(wxT("DELETE FROM [%s] WHERE [%s]=?1;"),
                                                                     CSqlDbSettings::ElementName(),
                                                                     row.GetAttributeName(&row.m_name)));
    remove.Bind(1, name);
    remove.ExecuteUpdate();
    row.SetAttributeValue(&row.m_name, name);
    row.SetAttributeValue(&row.m_value, value);
    row.SQLInsert(db, CSqlDbSettings::ElementName());
    transaction.Commit();
}

int GetSystemIntegritySchemaVersion(wxSQLite3Database& db)
{
    return db.ExecuteScalar(wxT("PRAGMA main.user_version;"));
}

bool EnsureSystemIntegritySchema(wxSQLite3Database& db, wxString& error)
{
    error.clear();
    try {
        // A current file is checked without taking the write lock.
        Plan plan = Decide(db, GetSystemIntegritySchemaVersion(db), CountObjects(db), error);
        if (plan == Plan::Keep) return true;
        if (plan == Plan::Refuse) return false;

        OrvCore::CSqliteTransaction transaction(db, kComponent, OrvCore::CSqliteTransaction::Immediate);
        // Decide again under the lock: another connection may have created
        // or upgraded the schema meanwhile.
        const int version = GetSystemIntegritySchemaVersion(db);
        plan = Decide(db, version, CountObjects(db), error);
        if (plan == Plan::Refuse) return false;
        if (plan == Plan::Create) {
            for (const SystemIntegritySchemaObject& object : SystemIntegritySchemaObjects())
                db.ExecuteUpdate(object.sql);
        } else if (plan == Plan::Upgrade) {
            const auto& steps = UpgradeSteps();
            for (int from = version; from < kSystemIntegritySchemaVersion; ++from) {
                if (static_cast<size_t>(from - 1) >= steps.size()) {
                    throw wxSQLite3Exception(
                        WXSQLITE_ERROR, wxString::Format(wxT("no upgrade from schema version %d"), from));
                }
                steps[static_cast<size_t>(from - 1)](db);
            }
            const wxString missing = FindMissingObject(db);
            if (!missing.empty()) {
                throw wxSQLite3Exception(WXSQLITE_ERROR,
                                         wxString::Format(wxT("the upgraded schema lacks the %s"), missing));
            }
        }
        if (plan == Plan::Create || plan == Plan::Upgrade) {
            db.ExecuteUpdate(
                wxString::Format(wxT("PRAGMA main.user_version=%d;"), kSystemIntegritySchemaVersion));
        }
        transaction.Commit();
        if (plan == Plan::Create) {
            OrvCore::LogInfo(kComponent,
                             wxString::Format(wxT("Created the integrity database schema version %d"),
                                              kSystemIntegritySchemaVersion));
        } else if (plan == Plan::Upgrade) {
            OrvCore::LogInfo(
                kComponent,
                wxString::Format(wxT("Upgraded the integrity database schema from version %d to %d"), version,
                                 kSystemIntegritySchemaVersion));
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        error = wxString::Format(wxT("cannot set up the integrity database schema: %s"), e.GetMessage());
        return false;
    }
}

namespace {

// What a connection may accept without writing: the current schema, and with
// mayChange (the controller) also an empty file or an older version, which
// EnsureSystemIntegritySchema completes.
bool Acceptable(wxSQLite3Database& db, bool mayChange, wxString& error)
{
    error.clear();
    const int version = GetSystemIntegritySchemaVersion(db);
    const int objects = CountObjects(db);
    const Plan plan = Decide(db, version, objects, error);
    switch (plan) {
        case Plan::Keep:
            return true;
        case Plan::Refuse:
            return false;
        case Plan::Create:
            if (mayChange) return true;
            error = wxT("the integrity database has no schema yet (only the controller creates it)");
            return false;
        case Plan::Upgrade:
            if (mayChange) return true;
            error = wxString::Format(wxT("the integrity database has the older schema version %d (only the "
                                         "controller upgrades it)"),
                                     version);
            return false;
    }
    return false;
}

}  // namespace

bool VerifySystemIntegritySchema(wxSQLite3Database& db, wxString& error)
{
    return Acceptable(db, false, error);
}

}  // namespace OrvPluginIm

namespace OrvPluginIm {

namespace {

// "file:" URI of path that opens it read-only and immutable: SQLite reads the
// main file only and creates no -wal or -shm file beside it.
wxString ImmutableUri(const wxString& path)
{
    wxString escaped;
    for (const wxUniChar c : path) {
        if (c == wxT('%') || c == wxT('?') || c == wxT('#'))
            escaped << wxString::Format(wxT("%%%02X"), static_cast<unsigned>(c.GetValue()));
        else
            escaped << c;
    }
    return wxT("file:") + escaped + wxT("?immutable=1");
}

bool Exists(const wxString& path)
{
    struct stat st;
    return stat(path.utf8_string().c_str(), &st) == 0;
}

}  // namespace

bool CheckSystemIntegrityDbFile(const OrvCore::CDom& dom, const wxString& path, wxString& error,
                                bool mayCreate)
{
    struct stat st;
    if (stat(path.utf8_string().c_str(), &st) != 0) {
        if (mayCreate) return true;
        error = "the file does not exist (only the controller creates it)";
        return false;
    }
    if (st.st_size == 0) {
        if (mayCreate) return true;
        error = "the file is empty (only the controller gives it the schema)";
        return false;
    }
    try {
        // Without a -wal file no connection has the file open in write-ahead
        // mode and the main file holds every committed change, so the probe
        // reads it as immutable: a foreign file in write-ahead mode must not
        // get -wal and -shm files from a mere look at it.
        wxSQLite3Database db;
        if (!Exists(path + "-wal")) {
            db.Open(ImmutableUri(path), wxString(), WXSQLITE_OPEN_READONLY | WXSQLITE_OPEN_URI);
        } else {
            db.Open(path, wxString(), WXSQLITE_OPEN_READONLY);
            long long timeout = OrvCore::CSqliteDatabase::kDefaultBusyTimeoutMs;
            if (!dom.Get("app.sqlite.busyTimeoutMs", timeout) || timeout < 0 || timeout > 0x7FFFFFFF)
                timeout = OrvCore::CSqliteDatabase::kDefaultBusyTimeoutMs;
            db.SetBusyTimeout(static_cast<int>(timeout));
        }
        db.ExecuteScalar("PRAGMA schema_version;");  // fails on a file that is not a database
        // Only a look: what the controller may complete (an empty or older
        // file) passes here and is completed by its writing connection.
        return Acceptable(db, mayCreate, error);
    } catch (const wxSQLite3Exception& e) {
        error = "the file is not a readable SQLite database: " + e.GetMessage();
        return false;
    }
}

}  // namespace OrvPluginIm

namespace OrvPluginIm {

wxString GetSystemIntegrityDbPath(OrvCore::CDom& dom)
{
    wxString path = dom.GetWxString("orp.im.dbPath");
    if (!path.empty()) return path;
    wxString dir = dom.GetPluginWorkdirWx("im");
    return dir.empty() ? wxString() : dir + "/si.db";
}

}  // namespace OrvPluginIm
