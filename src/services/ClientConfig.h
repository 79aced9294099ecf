#pragma once

// The client's read-only configuration: values the vendor's operators hand
// out (request-token texts, gateway password separator, update key) and test
// overrides (API URL, CA files). Never written by the program.
//
// File: the path in the environment variable SUVENTO_CONFIG when set,
// otherwise "suvento.ini" in the program's folder. A missing file reads as
// empty (every accessor returns its fallback).
//
// Format: UTF-8 INI. "[section]" lines, "key = value" lines (key and value
// trimmed; a value wrapped in double quotes loses them), comment lines
// starting with ";" or "#". Sections and keys match without regard to case.
// A key before any section belongs to section "" (read as "/key" or "key").

#include <QHash>
#include <QString>

class ClientConfig
{
public:
    // Loaded once, on first use.
    static const ClientConfig &instance();
    // Replaces the configuration with the file at path (tests, tools).
    // Returns false when the file does not exist or cannot be read; the
    // configuration is then empty.
    static bool load(const QString &path);
    // The path instance() loads from when nothing was loaded explicitly.
    static QString defaultPath();

    // "section/key" (e.g. "api/base_url"); fallback when absent.
    QString value(const QString &sectionSlashKey, const QString &fallback = {}) const;
    // The file the values came from (may not exist).
    QString path() const;

    // api/base_url, always ending with "/"; default: the build-time URL.
    QString apiBaseUrl() const;
    // api/ca_file; empty: the system's CAs.
    QString apiCaFile() const;
    // tokens/token1_prefix, token1_suffix, token2_prefix, token2_suffix.
    QString token1Prefix() const;
    QString token1Suffix() const;
    QString token2Prefix() const;
    QString token2Suffix() const;
    // gateway/password_separator.
    QString passwordSeparator() const;
    // mail/ca_file; empty: the system's CAs.
    QString mailCaFile() const;
    // update/public_key: Base64 of the raw 32-byte Ed25519 key; empty: no
    // update is started.
    QString updatePublicKey() const;

    ClientConfig() = default;

private:
    QHash<QString, QString> m_values;  // "section/key" in lower case -> value
    QString m_path;
};
