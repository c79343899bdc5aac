// The operators' web page: one self-contained HTML document whose script
// reads the token (typed in, or given as #token=... in the address), then
// asks the JSON API for the tables, the ranges or the worker's status (with
// the change capture's lag and retained WAL where the node captures) and the
// last log entries every few seconds, without reloading the page.
#ifndef QVMDB_APPS_QVMDB_HOST_WEB_PAGE_H_
#define QVMDB_APPS_QVMDB_HOST_WEB_PAGE_H_

extern const char kWebPage[];

#endif  // QVMDB_APPS_QVMDB_HOST_WEB_PAGE_H_
