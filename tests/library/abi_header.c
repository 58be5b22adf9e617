/* The public header on its own, as a C99 connector includes it, and the record layouts as a C
 * compiler lays them out: a wrong size stops the compile. */
#include <stddef.h>

#include "cloudprint.h"

#define LAYOUT(name, cond) typedef char layout_##name[(cond) ? 1 : -1]

LAYOUT(account_size, sizeof(GoogleAccountInfo) == 639);
LAYOUT(account_password, offsetof(GoogleAccountInfo, szPassword) == 255);
LAYOUT(account_refresh_token, offsetof(GoogleAccountInfo, szRefreshToken) == 383);
LAYOUT(token_size, sizeof(GoogleLoginToken) == 6144);
LAYOUT(token_lsid, offsetof(GoogleLoginToken, szLSID) == 1024);
LAYOUT(token_auth, offsetof(GoogleLoginToken, szAuth) == 2048);
LAYOUT(token_header, offsetof(GoogleLoginToken, szHeader) == 4096);
