#pragma once

#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QSqlQuery;
struct sqlite3;
struct sqlite3_stmt;

struct DbConfig
{
    enum class Kind
    {
        Sqlite,
        Postgres
    };
    Kind kind = Kind::Sqlite;
    QString sqlitePath;
    QString host;  // a name, an address, or a socket directory (leading '/')
    int port = -1;
    QString user;
    QString password;
    QString database;
    QString connectOptions;  // libpq options, ';'-separated
};

// "sqlite:PATH" or "postgresql://user:pass@host:port/db?opt=value".
// For PostgreSQL the query may carry host= (e.g. a socket directory), port=
// and any libpq option such as sslmode=require.
std::optional<DbConfig> parseDatabaseUrl(const QString& url, QString* error);

// One row of a result, read by column number.
class Row
{
public:
    virtual ~Row() = default;
    virtual bool isNull(int column) const = 0;
    virtual QString text(int column) const = 0;
    virtual qint64 int64(int column) const = 0;
    std::optional<qint64> optInt64(int column) const
    {
        return isNull(column) ? std::nullopt : std::optional<qint64>(int64(column));
    }
};

// One connection, owned by one thread. The schema is the same for SQLite and
// PostgreSQL; it is built by the numbered migrations in Database.cpp.
class Database
{
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool open(const DbConfig& config, QString* error);
    void close();
    // Brings the schema up to the newest version; safe to run from several
    // instances at once on PostgreSQL (they queue on an advisory lock).
    bool migrate(QString* error);
    int schemaVersion();
    static int latestSchemaVersion();

    bool isPostgres() const { return m_kind == DbConfig::Kind::Postgres; }
    QSqlDatabase& handle() { return m_db; }

    // Runs a statement with positional '?' parameters. Prepared statements
    // are cached per SQL text. On failure the error (never the bound values)
    // goes to stderr and the result is empty.
    QSqlQuery* run(const QString& sql, const QVariantList& params = {});

    // Runs a query and hands each row to `onRow`; false on failure (logged
    // like run()). On SQLite the statement runs on SQLite's own handle,
    // prepared once: the Qt driver's per-statement work (a field record per
    // column, every value copied to UTF-16 and wrapped) costs several times
    // what SQLite itself spends on a lookup. Meant for the hot path.
    bool select(const QString& sql, const QVariantList& params,
                const std::function<void(const Row&)>& onRow);

    // Runs one statement once per row of parameters; false at the first
    // failure (logged like run()). On SQLite it runs on SQLite's own handle,
    // like select(): for writing many rows in one transaction.
    bool runMany(const QString& sql, const QList<QVariantList>& rows);

    bool begin();
    bool commit();
    void rollback();

private:
    sqlite3* sqliteHandle();
    // A statement prepared once on SQLite's handle, with room for each text
    // parameter while it runs: kept between runs, so that binding allocates
    // nothing once warmed up.
    struct Prepared
    {
        sqlite3_stmt* statement = nullptr;
        std::vector<QByteArray> texts;
        QByteArray* text(int parameter)
        {
            return std::size_t(parameter) < texts.size() ? &texts[std::size_t(parameter)] : nullptr;
        }
    };
    // The statement for `sql`; null on failure.
    Prepared* sqliteStatement(sqlite3* handle, const QString& sql);

    QSqlDatabase m_db;
    QString m_name;
    DbConfig::Kind m_kind = DbConfig::Kind::Sqlite;
    QHash<QString, QSqlQuery*> m_cache;
    // Finalized before the connection closes.
    std::unordered_map<QString, std::unique_ptr<Prepared>> m_sqliteCache;
    sqlite3* m_sqlite = nullptr;  // the open SQLite connection's handle
};

// Null values that still carry a type; PostgreSQL needs the type to bind them.
QVariant nullText();
QVariant nullInt64();
