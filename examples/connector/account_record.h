/* The registered account's record, kept up to date when the token endpoint rotates the refresh
 * token. The record is the device's: the library reads it (ORVAGoogleCloudDecideHeader,
 * ORVAGoogleCloudReset) but never writes it, so a connector stores a new refresh token itself,
 * before anything reads the record again. This one writes the stand-in printer service's account
 * file; a device connector writes its own record the same way. */
#ifndef ACCOUNT_RECORD_H
#define ACCOUNT_RECORD_H

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ORVAGoogleCloudRenewAccess(force), then, when the renewal brought a new refresh token, stores
 * it in the account record. 0 on success; -1 when the renewal failed (`why` empty: the cycle works
 * out the cause from what the service answered), or when the new token could not be stored (`why`
 * says so, for the cycle to tell as a local problem: the record still holds a token the endpoint
 * has revoked). */
int connector_renew_access(const struct connector_options *options, int force, char *why, size_t size);

/* The account file the stand-in reads: $DEVICE_PLATFORM_ACCOUNT_FILE when set, else the build's. */
const char *account_record_path(void);

/* Sets the refresh_token of the account file at `path` (every such line before the first section,
 * or a new one there), every other line kept byte for byte. The file is replaced at once, never
 * seen half written: a new file beside it, with the old one's permission bits, synced and renamed
 * over it; a symbolic link is followed to the file it names. -1 with errno set when it cannot be
 * done (EINVAL: the token is empty or cannot stand on one line of the file), the file unchanged. */
int account_record_store_refresh_token(const char *path, const char *token);

#ifdef __cplusplus
}
#endif

#endif
