/* What a CUPS destination offers and how it stands, as CUPS itself reports it (IPP
 * Get-Printer-Attributes): written as the cloud print service's device description, and read by
 * the job ticket's mapping to tell what the destination takes. */
#ifndef CONNECTOR_PRINTER_CAPABILITIES_H
#define CONNECTOR_PRINTER_CAPABILITIES_H

#include <cups/cups.h>

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The IPP state message is at most 1023 bytes, and so is what the service keeps. */
#define PRINTER_STATE_MESSAGE_SIZE 1024

struct printer_state {
  char state[16]; /* "idle", "printing" or "stopped", as the service names them */
  char message[PRINTER_STATE_MESSAGE_SIZE];
  char reasons[CONNECTOR_TEXT_SIZE]; /* comma-separated keywords; "" for CUPS' "none" */
};

/* The destination's attributes (the caller frees them with ippDelete), or NULL with CUPS' words
 * in `why`. */
ipp_t *printer_attributes(http_t *http, const char *destination, char *why, size_t size);

/* The device description of what the attributes report, as a JSON text the caller frees; only
 * the sections the printer reports. The same attributes give the same text, byte for byte, so its
 * hash tells whether it changed. NULL when memory ran out. */
char *printer_capabilities_json(ipp_t *attributes);

/* How the printer stands. */
void printer_state_of(ipp_t *attributes, struct printer_state *state);

/* The width and height of a PWG media name ("iso_a4_210x297mm") in microns; 0 when it names no
 * size CUPS knows. */
int printer_media_size(const char *pwg_name, int *width_microns, int *height_microns);

#ifdef __cplusplus
}
#endif

#endif
