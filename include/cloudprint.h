/*
 * libcloudprint: the cloud print connector's library.
 *
 * Plain C interface. All state is process-wide and the library is used from one thread: the
 * connector makes one call at a time. Results are 0 for success and -1 for failure unless a
 * function says otherwise; failures are also reported as lines in the system log (LOG_ERR).
 * Strings the library hands out are the caller's to free() and cJSON trees the caller's to free
 * with cJSON_Delete; every other pointer it hands out or exports stays the library's. Variables
 * marked "read only" are written by the library alone: callers read them and never store into them.
 * The spellings `Requst` and `Goolge` in names below are the connector's existing names, kept on purpose.
 */
#ifndef CLOUDPRINT_H
#define CLOUDPRINT_H

/* The version of this header and of the library built with it. */
#define CLOUDPRINT_VERSION_MAJOR 1
#define CLOUDPRINT_VERSION_MINOR 0
#define CLOUDPRINT_VERSION_PATCH 0
#define CLOUDPRINT_VERSION "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* A name/value pair. Header tables and parameter tables are arrays of pairs in wire order,
 * ended by a pair whose name is NULL. */
typedef struct ParamPair {
  const char *name;
  const char *value;
} ParamPair;

/* The registered account as the printer service fills it; an empty password marks an OAuth
 * account. 639 bytes, every field NUL-terminated. */
typedef struct GoogleAccountInfo {
  char szEmail[255];
  char szPassword[128];
  char szRefreshToken[256];
} GoogleAccountInfo;

/* The tokens of the latest password login. szHeader is "GoogleLogin auth=" + szAuth, the value
 * the password header table sends as its Authorization line. */
typedef struct GoogleLoginToken {
  char szSID[1024];
  char szLSID[1024];
  char szAuth[2048];
  char szHeader[2048];
} GoogleLoginToken;

/* ---- HTTP transfer -------------------------------------------------------------------------
 * `handle` arguments and `ghCurl` are libcurl easy handles (CURL *). */

/* One transfer. The URL's text after the first '?' is posted as a form body; `headers` (or NULL)
 * become request header lines; a non-empty `downloadDir` sends the body to
 * "<downloadDir>cloud_print_<pid>.<n>.pdf" instead of the body file. A NULL `handle` makes the
 * call use a handle of its own. Returns 0 when the transfer completed (any HTTP status), the
 * negated libcurl code when it failed, -1 when it could not start. A transfer that fails with
 * libcurl code 1 (CURLE_UNSUPPORTED_PROTOCOL) also returns -1: the result alone cannot tell it
 * from a call that could not start; the system log line can. */
int ORVACurlHttps(const char *url, const ParamPair *headers, const char *downloadDir, void *handle);
/* The same transfer as ORVACurlHttps, with the same results: the URL's scheme decides. */
int ORVACurlHttp(const char *url, const ParamPair *headers, const char *downloadDir, void *handle);
/* The same transfer on the kept-alive handle ghCurl, created (with pinned service hosts) on first
 * use; results as ORVACurlHttps, and -1 when the handle cannot be made. `https` changes nothing
 * that is sent: non-zero goes through ORVACurlHttps, zero through ORVACurlHttp, which perform the
 * same transfer; the URL's scheme decides. */
int ORVACurlRequstKeepAlive(const char *url, const ParamPair *headers, const char *downloadDir, int https);
/* Closes the kept-alive handle (ghCurl becomes NULL); the next kept-alive call makes a new one. */
void ORVACurlReset(void);
/* ORVACurlReset, then releases libcurl's global state (gblInitCurl becomes 0). */
void ORVACurlFree(void);
/* Reads the latest body file into *body and removes the file. *body is NULL (or a malloc()ed
 * string the body is appended to) and is the caller's to free(); it stays NULL for an empty
 * body. On failure -1, with *body freed and set to NULL. */
int ORVACurlHttpBodyGet(char **body);
/* Copies the latest body or download file's name into path (size bytes, cut to fit). */
int ORVACurlGetDownloadFilePath(char *path, int size);
/* Removes the latest header and body files, where they exist. */
void ORVACurlCleanTmpFile(void);

/* 1 once libcurl's global state is initialised, else 0. Read only. */
extern int gblInitCurl;
/* The latest transfer's header file and body (or download) file names. Read only. */
extern char gszCurlHeader[128];
extern char gszCurlBody[128];
/* The number the next download file carries: 0 at load, one more per download. Read only. */
extern int gnCount;
/* The kept-alive handle, or NULL before the first kept-alive call. Read only. */
extern void *ghCurl;

/* ---- Cloud print client -------------------------------------------------------------------- */
/* Reads the registered account and chooses its header table: an empty password makes it an OAuth
 * account (gbOauth 1, gOAuthParamGCPHeader, gszRefreshToken copied), else a password account. */
int ORVAGoogleCloudDecideHeader(void);
/* Posts `params` (NULL for none; pairs whose value is NULL are left out; values are sent as given,
 * unescaped) to `url` on the kept-alive handle with `headers` (NULL or a header table, usually
 * gParamGCPHeader), then takes over a login token the reply's header refreshed. Returns 0 when
 * the transfer completed (whatever the HTTP status: read the reply), -1 for a failure of its own,
 * or the negated libcurl code of a failed transfer, passed on unchanged (-7 connection refused,
 * -28 timed out, ...). */
int ORVAGoogleCloudRequest(const char *url, const ParamPair *params, const ParamPair *headers);
/* Takes the first "Update-Client-Auth" line of the latest header file into gStrGoogleLogin and
 * installs the login token into the password header table; -1 when there is no token to install,
 * the file cannot be read or the current table is the OAuth one. */
int ORVAGoogleCloudLoginAuthUpdate(void);
/* The latest response body as a cJSON tree (free it with cJSON_Delete), or NULL; the body file is
 * removed either way. */
struct cJSON *ORVAGoolgeCloudJsonParser(void);
/* 1 when the latest body is JSON whose "success" is true (or a non-zero number), else 0; the body
 * file is removed either way. */
int ORVAGoolgeCloudJsonSuccess(void);
/* Keeps access: an OAuth account renews its token when due (always with bForce); a password
 * account signs in again with the registered account only with bForce. */
int ORVAGoogleCloudRenewAccess(int bForce);
/* After the registered account changed: reads it again (OAuth) or drops the login form's values
 * (password), and closes the kept-alive handle. The tokens are kept. */
void ORVAGoogleCloudReset(void);

/* 1 for an OAuth account, 0 for a password account (and before any decision). Read only. */
extern int gbOauth;
/* The header table service calls carry: gOldParamGCPHeader or gOAuthParamGCPHeader, NULL before
 * the first ORVAGoogleCloudDecideHeader. Read only. */
extern ParamPair *gParamGCPHeader;
/* The password account's table; its Authorization value is gStrGoogleLogin.szHeader once signed
 * in. Read only. */
extern ParamPair gOldParamGCPHeader[3];
/* The OAuth account's table; its Authorization value is gszAccessToken. Read only. */
extern ParamPair gOAuthParamGCPHeader[2];
/* The tokens of the latest password login, or of the refreshed token taken over. Read only. */
extern GoogleLoginToken gStrGoogleLogin;
/* "OAuth <access token>" of the latest renewal. Read only. */
extern char gszAccessToken[256];
/* The OAuth account's refresh token, copied from the registered account by
 * ORVAGoogleCloudDecideHeader. A token endpoint may issue a new one with a renewal and revoke the
 * old one; the renewal then puts the new one here (one that does not fit is not taken, and a log
 * line says so). The account record is the device's, not the library's: after a renewal a
 * connector compares this with what it had and stores a changed token in the device's record
 * before any ORVAGoogleCloudReset or ORVAGoogleCloudDecideHeader, which read the record again and
 * would bring back the revoked token. */
extern char gszRefreshToken[256];

/* ---- Account authentication ---------------------------------------------------------------- */
/* Password login with `email` and `password`, or with the registered account when either is NULL
 * or empty (the library escapes both). On success the tokens are in gStrGoogleLogin and the
 * password table's Authorization value is set. */
int ORVAGoogleCloudLogin(const char *email, const char *password);
/* Releases (and wipes) the escaped e-mail address and password of strLoginParam. */
void ORVAGoogleCloudLoginReset(void);
/* Exchanges gszRefreshToken for a new access token in gszAccessToken when the current one is due
 * (always with bForce); 0 also when none was due. On -1 the previous token stays. */
int ORVAGoogleCloudOAuthRenewToken(int bForce);

/* The login form; its e-mail address and password slots hold escaped copies from a login until
 * ORVAGoogleCloudLoginReset. Read only. */
extern ParamPair strLoginParam[6];
/* The stored (enciphered) texts of the OAuth client id and secret, set when the library is built
 * (cloudprint-credential makes them); decrypted only for a renewal. Read only. */
extern const char *szOAuthClientID;
extern const char *szOAuthClientSecret;

/* ---- Credential codec ---------------------------------------------------------------------- */
/* Zeroes out[0..outSize), then decodes the Base64 `text` into it, at most outSize bytes. */
void Base64Decode(const char *text, unsigned char *out, int outSize);
/* The 32 lower-case hex digits of text's MD5 and a NUL into out (outSize 33 or more). */
int GetMd5String(const char *text, char *out, int outSize);
/* Decrypts a stored text into the credential in out, NUL-terminated and cut to outSize; a text
 * this build cannot read gives no usable credential (mostly an empty string). */
void Decrypt(const char *text, char *out, int outSize);

/* ---- Printer settings ---------------------------------------------------------------------- */
/* 1 when the printer's section enables cloud printing and names a driver and a driver brand. */
int ORVAIsGCPEnable(const char *printerName);

#ifdef __cplusplus
}
#endif

#endif /* CLOUDPRINT_H */
