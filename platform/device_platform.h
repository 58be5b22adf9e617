/*
 * The device's system library services that libcloudprint calls: growing strings, error
 * details, key/value tables read from configuration sections, file existence, host lookup and
 * the registered cloud print account. On the device these come from its own libraries; this
 * build carries stand-ins with the same interface (libdeviceplatform-standin).
 */
#ifndef DEVICE_PLATFORM_H
#define DEVICE_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

struct GoogleAccountInfo;

/* ---- Core library ---------------------------------------------------------------------------
 * Every failing call sets the error triple read back by OLIBCErrGet, OLIBCErrorGetFile and
 * OLIBCErrorGetLine (logged as "[0x%04X %s:%d]"). */
enum {
  OLIBC_ERR_NONE = 0x0000,
  OLIBC_ERR_PARAM = 0x0101,     /* a required argument is missing or inconsistent */
  OLIBC_ERR_NOMEM = 0x0102,     /* memory could not be allocated */
  OLIBC_ERR_OVERFLOW = 0x0103,  /* a size would exceed what an int holds */
  OLIBC_ERR_OPEN = 0x0201,      /* a file cannot be opened */
  OLIBC_ERR_NOSECTION = 0x0202, /* the file holds no such section */
  OLIBC_ERR_NOACCOUNT = 0x0301, /* no registered account, or its record is malformed */
  OLIBC_ERR_LOOKUP = 0x0401     /* the host has no address of the asked family */
};

unsigned int OLIBCErrGet(void);
const char *OLIBCErrorGetFile(void);
int OLIBCErrorGetLine(void);

/* Appends `text` to the heap string *str. The first call passes *str == NULL and *strSize == 0;
 * later calls pass both back unchanged. *strSize belongs to this function: callers only pass it
 * back and must not read meaning into it (the device's own library need not keep what this
 * stand-in keeps there, the string's length). The string stays NUL-terminated; the caller frees
 * *str with free(). Returns 0, or -1 on failure (the string is then left as it was). */
int OLIBCStrCat(char **str, int *strSize, const char *text);

/* A table of text keys and values. */
typedef struct OLIBCSzHash OLIBCSzHash;

OLIBCSzHash *OLIBCSzHashAlloc(int capacity);
/* The value of `key`, or NULL when it is absent. Valid until the table is freed. */
const char *OLIBCSzHashGetValue(const OLIBCSzHash *table, const char *key);
/* Sets `key` to `value` (both copied). Returns 0, or -1 when the table is full or out of memory. */
int OLIBCSzHashSetValue(OLIBCSzHash *table, const char *key, const char *value);
void OLIBCSzHashFree(OLIBCSzHash *table);

/* Reads the section named `section` of an INI-style file into *table (see docs/platform.md for
 * the syntax). Returns 0, or -1 when the file cannot be read or holds no such section. */
int OLIBCFileGetSection(const char *path, const char *section, OLIBCSzHash **table);

/* Non-zero when `path` names an existing file. */
int OLIBCFileExist(const char *path);

/* ---- Network library ----------------------------------------------------------------------- */

/* One address of a host, 52 bytes. */
typedef struct ORVANetIPRecord {
  char szAddress[46];      /* numeric address text, NUL-terminated */
  unsigned short usFamily; /* AF_INET or AF_INET6 */
  unsigned int uScopeId;   /* IPv6 scope, 0 otherwise */
} ORVANetIPRecord;

/* Families for ORVANetLookupIP's last argument; combine with |. */
enum { ORVA_NET_IPV4 = 1, ORVA_NET_IPV6 = 2 };

/* Looks `host` up and fills records[0..] with its distinct addresses of the `families` asked
 * for, in the resolver's order. Returns the number of records filled (at most `capacity`), or
 * -1 on failure (error triple set). */
int ORVANetLookupIP(const char *host, ORVANetIPRecord *records, int capacity, int families);

/* ---- Printer service library --------------------------------------------------------------- */

/* Fills the registered account: e-mail, password (empty for OAuth accounts) and refresh token.
 * Returns 0, or -1 when there is no usable account (error triple set). */
int ORVAPrinterGoogleInfoGet(struct GoogleAccountInfo *account);

#ifdef __cplusplus
}
#endif

#endif /* DEVICE_PLATFORM_H */
