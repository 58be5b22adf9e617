-- A state database as the service left it at schema 3 (before registered printers and job tickets):
-- made by that build from a configuration with one account, one printer and one [job], dumped with
-- sqlite3's .dump; its one job's document is db0ba5ec1ed5bdda.pdf beside this file.
PRAGMA application_id = 1129335891;
PRAGMA user_version = 3;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE accounts (  email TEXT PRIMARY KEY COLLATE NOCASE,  password TEXT NOT NULL,  refresh_token TEXT NOT NULL);
INSERT INTO accounts VALUES('alice@example.com','old-password','');
CREATE TABLE printers (  position INTEGER PRIMARY KEY,  id TEXT NOT NULL UNIQUE,  name TEXT NOT NULL,  owner TEXT NOT NULL);
INSERT INTO printers VALUES(1,'alice-1','Alice One','alice@example.com');
CREATE TABLE jobs (  position INTEGER PRIMARY KEY,  id TEXT NOT NULL UNIQUE,  printer_id TEXT NOT NULL,  owner TEXT NOT NULL,  title TEXT NOT NULL,  status TEXT NOT NULL,  message TEXT NOT NULL,  size INTEGER NOT NULL,  submitter TEXT NOT NULL,  create_ms INTEGER NOT NULL,  update_ms INTEGER NOT NULL);
INSERT INTO jobs VALUES(1,'db0ba5ec1ed5bdda','alice-1','alice@example.com','Queued before the upgrade','QUEUED','',49,'configuration',1798208540040,1798208540040);
CREATE TABLE requests (  id INTEGER PRIMARY KEY,  first_ms INTEGER NOT NULL,  last_ms INTEGER NOT NULL,  count INTEGER NOT NULL,  account TEXT NOT NULL,  call TEXT NOT NULL,  method TEXT NOT NULL,  path TEXT NOT NULL,  status INTEGER NOT NULL,  duration_ms INTEGER NOT NULL,  request_headers TEXT NOT NULL,  form TEXT NOT NULL,  response_status TEXT NOT NULL,  response_headers TEXT NOT NULL,  response_body TEXT NOT NULL);
CREATE INDEX requests_by_account_and_call ON requests(account, call);
COMMIT;
