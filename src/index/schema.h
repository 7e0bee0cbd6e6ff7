// The index database's schema, run as one batch on every open. Every statement is
// "IF NOT EXISTS", so the script is safe on an existing database.
#pragma once

namespace qmh::index {

// The files_fts index takes its content from files.fname and is kept in step by triggers. An
// insert adds an entry; a delete, or an update of fname, first issues an fts5 'delete' with the
// old values and then re-adds. texts_fts stores no content, and contentless_delete lets entries be
// removed by rowid. texts.id, texts_fts rowid and files_fts rowid all equal files.id, so deleting
// a file also drops its text row and entry.
inline constexpr const char* kSchema = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY,
  folder TEXT NOT NULL, rel TEXT NOT NULL, name TEXT NOT NULL, ext TEXT NOT NULL, cat TEXT NOT NULL,
  size INTEGER NOT NULL, mtime INTEGER NOT NULL, seen INTEGER NOT NULL DEFAULT 0, fname TEXT NOT NULL,
  UNIQUE(folder, rel));
CREATE INDEX IF NOT EXISTS files_cat ON files(cat, mtime DESC);
CREATE INDEX IF NOT EXISTS files_folder_mtime ON files(folder, mtime DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(fname, content='files', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS files_ai AFTER INSERT ON files BEGIN
  INSERT INTO files_fts(rowid, fname) VALUES (new.id, new.fname); END;
CREATE TRIGGER IF NOT EXISTS files_ad AFTER DELETE ON files BEGIN
  INSERT INTO files_fts(files_fts, rowid, fname) VALUES('delete', old.id, old.fname); END;
CREATE TABLE IF NOT EXISTS texts(id INTEGER PRIMARY KEY, mtime INTEGER NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS texts_fts USING fts5(body, content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS files_ad_text AFTER DELETE ON files BEGIN
  DELETE FROM texts WHERE id=old.id; DELETE FROM texts_fts WHERE rowid=old.id; END;
CREATE TRIGGER IF NOT EXISTS files_au AFTER UPDATE OF fname ON files BEGIN
  INSERT INTO files_fts(files_fts, rowid, fname) VALUES('delete', old.id, old.fname);
  INSERT INTO files_fts(rowid, fname) VALUES (new.id, new.fname); END;
)";

}  // namespace qmh::index
