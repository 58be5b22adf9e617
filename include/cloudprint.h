/*
 * libcloudprint: the cloud print connector's library.
 *
 * Plain C interface. All state is process-wide and the library is used from one thread: the
 * connector makes one call at a time. Results are 0 for success and -1 for failure unless a
 * function says otherwise; failures are also reported as lines in the system log (LOG_ERR).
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
 * negated libcurl code when it failed, -1 when it could not start. */
int ORVACurlHttps(const char *url, const ParamPair *headers, const char *downloadDir, void *handle);
int ORVACurlHttp(const char *url, const ParamPair *headers, const char *downloadDir, void *handle);
/* The same transfer on the kept-alive handle, created (with pinned service hosts) on first use. */
int ORVACurlRequstKeepAlive(const char *url, const ParamPair *headers, const char *downloadDir, int https);
void ORVACurlReset(void);
void ORVACurlFree(void);
/* Reads the latest body file into a new string (caller frees) and removes the file. */
int ORVACurlHttpBodyGet(char **body);
int ORVACurlGetDownloadFilePath(char *path, int size);
void ORVACurlCleanTmpFile(void);

extern int gblInitCurl;
extern char gszCurlHeader[128];
extern char gszCurlBody[128];
extern int gnCount;
extern void *ghCurl;

/* ---- Cloud print client -------------------------------------------------------------------- */
int ORVAGoogleCloudDecideHeader(void);
int ORVAGoogleCloudRequest(const char *url, const ParamPair *params, const ParamPair *headers);
int ORVAGoogleCloudLoginAuthUpdate(void);
/* The latest response body as a cJSON tree (free it with cJSON_Delete), or NULL. */
struct cJSON *ORVAGoolgeCloudJsonParser(void);
int ORVAGoolgeCloudJsonSuccess(void);
int ORVAGoogleCloudRenewAccess(int bForce);
void ORVAGoogleCloudReset(void);

extern int gbOauth;
extern ParamPair *gParamGCPHeader;
extern ParamPair gOldParamGCPHeader[3];
extern ParamPair gOAuthParamGCPHeader[2];
extern GoogleLoginToken gStrGoogleLogin;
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
int ORVAGoogleCloudLogin(const char *email, const char *password);
void ORVAGoogleCloudLoginReset(void);
int ORVAGoogleCloudOAuthRenewToken(int bForce);

extern ParamPair strLoginParam[6];
extern const char *szOAuthClientID;
extern const char *szOAuthClientSecret;

/* ---- Credential codec ---------------------------------------------------------------------- */
void Base64Decode(const char *text, unsigned char *out, int outSize);
int GetMd5String(const char *text, char *out, int outSize);
void Decrypt(const char *text, char *out, int outSize);

/* ---- Printer settings ---------------------------------------------------------------------- */
/* 1 when the printer's section enables cloud printing and names a driver and a driver brand. */
int ORVAIsGCPEnable(const char *printerName);

#ifdef __cplusplus
}
#endif

#endif /* CLOUDPRINT_H */
