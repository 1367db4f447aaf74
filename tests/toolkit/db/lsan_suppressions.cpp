// The PostgreSQL ODBC driver keeps 48 bytes from describing a result's columns for the
// life of the process; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }
