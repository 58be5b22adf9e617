/* A CUPS destination's attributes, read once per look, turned into the service's device
 * description and state. Every section is written from what CUPS reports and nothing else: a
 * printer that reports one-sided only has no duplex section, one that reports monochrome only has
 * no colour section, so a user is never offered what the printer cannot do. */
#include "printer_capabilities.h"

#include <cjson/cJSON.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

/* A reader in this file can find an attribute only if it is named here, because the request asks
   CUPS for these and no others. An attribute missing from the answer reads as one the printer does
   not report, so forgetting a name makes its section vanish without an error. */
static const char *const wanted_attributes[] = {"copies-default",
                                                "copies-supported",
                                                "document-format-supported",
                                                "media-default",
                                                "media-supported",
                                                "multiple-document-handling-supported",
                                                "orientation-requested-default",
                                                "orientation-requested-supported",
                                                "page-ranges-supported",
                                                "print-color-mode-default",
                                                "print-color-mode-supported",
                                                "printer-resolution-default",
                                                "printer-resolution-supported",
                                                "printer-state",
                                                "printer-state-message",
                                                "printer-state-reasons",
                                                "sides-default",
                                                "sides-supported"};

/* Sends one Get-Printer-Attributes request over the caller's connection and hands back the whole
   answer. On failure nothing is left for the caller to free, and `why` holds the text. */
ipp_t *printer_attributes(http_t *http, const char *destination, char *why, size_t size) {
  char uri[CONNECTOR_URL_SIZE];
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ipp_t *response;
  /* The destination goes in through the URI coding, so a name with a space or another reserved
     character still makes a valid printer-uri. */
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", NULL, "localhost", 0, "/printers/%s", destination);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", NULL, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", NULL, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                (int)(sizeof wanted_attributes / sizeof wanted_attributes[0]), NULL, wanted_attributes);
  /* cupsDoRequest frees the request whatever comes of it, so no path here deletes it. */
  response = cupsDoRequest(http, request, "/");
  /* The three lowest IPP statuses, up to ok-conflicting, are successes: CUPS may have ignored or
     substituted something, but the attributes are there. An answer with a higher status is an
     error even though a response exists. */
  if (response != NULL && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) return response;
  /* The precisions keep a long destination name from pushing CUPS' reason out of the text. The
     reason is taken before anything else is called on the response. */
  snprintf(why, size, "CUPS cannot tell what %.200s offers: %.250s", destination, cupsLastErrorString());
  ippDelete(response);
  return NULL;
}

/* Whether a keyword (or text) attribute holds `value`. */
static int has_value(ipp_t *attributes, const char *name, const char *value) {
  /* IPP_TAG_ZERO matches whatever value type the attribute has, since CUPS may send the same list
     as keywords, names or MIME types. An attribute that is absent counts as holding nothing. */
  ipp_attribute_t *attribute = ippFindAttribute(attributes, name, IPP_TAG_ZERO);
  int i;
  for (i = 0; attribute != NULL && i < ippGetCount(attribute); ++i) {
    const char *text = ippGetString(attribute, i, NULL);
    if (text != NULL && strcmp(text, value) == 0) return 1;
  }
  return 0;
}

/* The first value of a default attribute, never NULL, so callers can hand it to strcmp unchecked.
   The text belongs to `attributes` and lasts no longer than they do. */
static const char *default_keyword(ipp_t *attributes, const char *name) {
  const char *text = ippGetString(ippFindAttribute(attributes, name, IPP_TAG_ZERO), 0, NULL);
  return text != NULL ? text : "";
}

/* An option list section: {"option":[{"type":T,"is_default":true},...]}. */
static cJSON *option_section(cJSON *printer, const char *section) {
  /* The section is attached to `printer` at once, so the returned array is borrowed and goes when
     the document is deleted. Call this only when there is something to list, or an empty section
     stays in the description. */
  cJSON *object = cJSON_AddObjectToObject(printer, section);
  return object != NULL ? cJSON_AddArrayToObject(object, "option") : NULL;
}

/* Appends one option to the array, which then owns it. The is_default member is written when true
   and left out otherwise, never written as false. */
static void add_typed_option(cJSON *options, const char *type, int is_default) {
  cJSON *option = cJSON_CreateObject();
  if (option == NULL) return;
  cJSON_AddStringToObject(option, "type", type);
  if (is_default) cJSON_AddTrueToObject(option, "is_default");
  cJSON_AddItemToArray(options, option);
}

/* One row of a translation table. The order of the rows is also the order of the options in the
   JSON. */
struct keyword_type {
  const char *keyword; /* CUPS' */
  const char *type;    /* the service's */
};

/* A section from a keyword attribute, with one option per value the table knows, when the
 * printer reports more than `plain` (the one value that offers no choice). */
static void add_keyword_section(cJSON *printer, ipp_t *attributes, const char *section, const char *supported,
                                const char *default_name, const char *plain, const struct keyword_type *table,
                                size_t count) {
  const char *chosen = default_keyword(attributes, default_name);
  ipp_attribute_t *values = ippFindAttribute(attributes, supported, IPP_TAG_ZERO);
  cJSON *options;
  size_t i;
  /* The count matters as well as the value: sides-supported with "one-sided" alone gives no
     section, while "one-sided" beside "two-sided-long-edge" does. A single value other than
     `plain` still gets its section. */
  if (values == NULL || (ippGetCount(values) == 1 && has_value(attributes, supported, plain))) return;
  options = option_section(printer, section);
  /* Walking the table rather than CUPS' list gives a stable order and passes over keywords the
     service has no type for. For example, "two-sided-short-edge, one-sided" comes out as
     NO_DUPLEX, then SHORT_EDGE. */
  for (i = 0; options != NULL && i < count; ++i) {
    if (has_value(attributes, supported, table[i].keyword)) {
      /* The default is matched by CUPS' keyword, so a default that the table does not know leaves
         no option marked. */
      add_typed_option(options, table[i].type, strcmp(chosen, table[i].keyword) == 0);
    }
  }
}

static const struct keyword_type sides_types[] = {
    {"one-sided", "NO_DUPLEX"}, {"two-sided-long-edge", "LONG_EDGE"}, {"two-sided-short-edge", "SHORT_EDGE"}};
static const struct keyword_type color_types[] = {
    {"color", "STANDARD_COLOR"}, {"monochrome", "STANDARD_MONOCHROME"}, {"auto", "AUTO"}};

/* Looks the name up through CUPS and converts the size: A4 is 21000 by 29700 there and becomes
   210000 by 297000 microns. On a return of 0 the two outputs are left untouched. */
int printer_media_size(const char *pwg_name, int *width_microns, int *height_microns) {
  pwg_media_t *media = pwgMediaForPWG(pwg_name);
  if (media == NULL || media->width <= 0 || media->length <= 0) return 0;
  *width_microns = media->width * 10; /* PWG sizes are in hundredths of a millimetre */
  *height_microns = media->length * 10;
  return 1;
}

/* "iso_a4_210x297mm" as the service names a size: "ISO_A4". */
static void media_name(const char *pwg_name, char *out, size_t size) {
  /* The size follows the last underscore, so earlier ones stay in the name: "na_letter_8.5x11in"
     is cut after 9 characters and gives "NA_LETTER". A name without an underscore is kept whole. */
  const char *last = strrchr(pwg_name, '_');
  size_t length = last != NULL ? (size_t)(last - pwg_name) : strlen(pwg_name);
  size_t i;
  /* Leaves room for the terminator. `size` must be at least 1, since size - 1 would wrap at 0. */
  if (length >= size) length = size - 1;
  /* toupper is undefined for negative values other than EOF, hence the cast through unsigned char. */
  for (i = 0; i < length; ++i) out[i] = (char)toupper((unsigned char)pwg_name[i]);
  out[length] = '\0';
}

/* Lists each fixed size CUPS can measure, in CUPS' own order. When memory runs out it stops, and
   the sizes already added stay. */
static void add_media(cJSON *printer, ipp_t *attributes) {
  ipp_attribute_t *values = ippFindAttribute(attributes, "media-supported", IPP_TAG_ZERO);
  const char *chosen = default_keyword(attributes, "media-default");
  cJSON *options = NULL;
  int i;
  for (i = 0; values != NULL && i < ippGetCount(values); ++i) {
    const char *pwg_name = ippGetString(values, i, NULL);
    char name[64];
    int width = 0;
    int height = 0;
    cJSON *option;
    /* The ends of a custom range are no size to choose. */
    if (pwg_name == NULL || strncmp(pwg_name, "custom_", 7) == 0) continue;
    if (!printer_media_size(pwg_name, &width, &height)) continue;
    /* The section is made at the first usable size, so a printer that lists custom ranges and
       unknown names alone gets no media_size section. */
    if (options == NULL) options = option_section(printer, "media_size");
    option = options != NULL ? cJSON_CreateObject() : NULL;
    if (option == NULL) return;
    media_name(pwg_name, name, sizeof name);
    cJSON_AddStringToObject(option, "name", name);
    cJSON_AddNumberToObject(option, "width_microns", width);
    cJSON_AddNumberToObject(option, "height_microns", height);
    /* The full PWG name goes along because `name` has lost the dimensions and is upper case; this
       is the member that still matches CUPS' media-supported. */
    cJSON_AddStringToObject(option, "vendor_id", pwg_name);
    if (strcmp(chosen, pwg_name) == 0) cJSON_AddTrueToObject(option, "is_default");
    cJSON_AddItemToArray(options, option);
  }
}

/* Needs a copies-supported range, whose upper end becomes the maximum: 1-9999 gives 9999. The
   lower end is ignored, and a missing default counts as one copy. */
static void add_copies(cJSON *printer, ipp_t *attributes) {
  ipp_attribute_t *range = ippFindAttribute(attributes, "copies-supported", IPP_TAG_RANGE);
  ipp_attribute_t *chosen = ippFindAttribute(attributes, "copies-default", IPP_TAG_INTEGER);
  int upper = 0;
  cJSON *copies;
  if (range == NULL) return;
  ippGetRange(range, 0, &upper);
  if (upper < 1) return;
  copies = cJSON_AddObjectToObject(printer, "copies");
  if (copies == NULL) return;
  cJSON_AddNumberToObject(copies, "default", chosen != NULL ? ippGetInteger(chosen, 0) : 1);
  cJSON_AddNumberToObject(copies, "max", upper);
}

static void add_orientation(cJSON *printer, ipp_t *attributes) {
  ipp_attribute_t *values = ippFindAttribute(attributes, "orientation-requested-supported", IPP_TAG_ENUM);
  ipp_attribute_t *chosen = ippFindAttribute(attributes, "orientation-requested-default", IPP_TAG_ENUM);
  /* 0 is neither IPP orientation, so without a reported default neither option is marked. */
  const int chosen_value = chosen != NULL ? ippGetInteger(chosen, 0) : 0;
  int portrait = 0;
  int landscape = 0;
  int i;
  cJSON *options;
  for (i = 0; values != NULL && i < ippGetCount(values); ++i) {
    portrait = portrait || ippGetInteger(values, i) == IPP_ORIENT_PORTRAIT;
    landscape = landscape || ippGetInteger(values, i) == IPP_ORIENT_LANDSCAPE;
  }
  /* One orientation alone is no choice, so both must be supported. The reverse orientations do not
     count towards either. */
  if (!portrait || !landscape) return;
  options = option_section(printer, "page_orientation");
  if (options == NULL) return;
  add_typed_option(options, "PORTRAIT", chosen_value == IPP_ORIENT_PORTRAIT);
  add_typed_option(options, "LANDSCAPE", chosen_value == IPP_ORIENT_LANDSCAPE);
}

static void add_resolutions(cJSON *printer, ipp_t *attributes) {
  ipp_attribute_t *values = ippFindAttribute(attributes, "printer-resolution-supported", IPP_TAG_RESOLUTION);
  ipp_attribute_t *chosen = ippFindAttribute(attributes, "printer-resolution-default", IPP_TAG_RESOLUTION);
  int chosen_x = 0;
  int chosen_y = 0;
  ipp_res_t units;
  cJSON *options;
  int i;
  if (values == NULL) return;
  /* ippGetResolution returns the horizontal value and stores the vertical one through the pointer. */
  if (chosen != NULL) chosen_x = ippGetResolution(chosen, 0, &chosen_y, &units);
  options = option_section(printer, "dpi");
  for (i = 0; options != NULL && i < ippGetCount(values); ++i) {
    int y = 0;
    const int x = ippGetResolution(values, i, &y, &units);
    cJSON *option;
    /* The service's members are dots per inch, so a resolution in dots per centimetre is passed
       over rather than written with the wrong unit. */
    if (units != IPP_RES_PER_INCH) continue;
    option = cJSON_CreateObject();
    if (option == NULL) return;
    cJSON_AddNumberToObject(option, "horizontal_dpi", x);
    cJSON_AddNumberToObject(option, "vertical_dpi", y);
    if (x == chosen_x && y == chosen_y) cJSON_AddTrueToObject(option, "is_default");
    cJSON_AddItemToArray(options, option);
  }
}

/* The sections are added in a fixed order and nothing that varies between calls, such as a time,
   goes in. Both must hold for equal attributes to give equal text. */
char *printer_capabilities_json(ipp_t *attributes) {
  cJSON *document = cJSON_CreateObject();
  cJSON *printer;
  char *text = NULL;
  if (document == NULL) return NULL;
  cJSON_AddStringToObject(document, "version", "1.0");
  printer = cJSON_AddObjectToObject(document, "printer");
  if (printer != NULL) {
    /* The connector hands CUPS the service's PDFs as they are. */
    if (has_value(attributes, "document-format-supported", "application/pdf")) {
      cJSON *types = cJSON_AddArrayToObject(printer, "supported_content_type");
      cJSON *pdf = cJSON_CreateObject();
      if (pdf != NULL) cJSON_AddStringToObject(pdf, "content_type", "application/pdf");
      if (types != NULL && pdf != NULL) cJSON_AddItemToArray(types, pdf);
    }
    add_copies(printer, attributes);
    add_keyword_section(printer, attributes, "duplex", "sides-supported", "sides-default", "one-sided", sides_types,
                        sizeof sides_types / sizeof sides_types[0]);
    add_keyword_section(printer, attributes, "color", "print-color-mode-supported", "print-color-mode-default",
                        "monochrome", color_types, sizeof color_types / sizeof color_types[0]);
    add_media(printer, attributes);
    add_orientation(printer, attributes);
    /* A missing attribute reads as false. The section is an empty object: its presence alone says
       that page ranges can be chosen. */
    if (ippGetBoolean(ippFindAttribute(attributes, "page-ranges-supported", IPP_TAG_BOOLEAN), 0)) {
      cJSON_AddObjectToObject(printer, "page_range");
    }
    add_resolutions(printer, attributes);
    text = cJSON_PrintUnformatted(document);
  }
  /* Frees the sections along with the document; `text` is a separate allocation and survives it. */
  cJSON_Delete(document);
  return text;
}

void printer_state_of(ipp_t *attributes, struct printer_state *state) {
  ipp_attribute_t *reasons = ippFindAttribute(attributes, "printer-state-reasons", IPP_TAG_ZERO);
  /* A missing printer-state gives 0, which the choice below turns into "idle", as it does any
     value but stopped and processing. */
  const int value = ippGetInteger(ippFindAttribute(attributes, "printer-state", IPP_TAG_ENUM), 0);
  const char *message = ippGetString(ippFindAttribute(attributes, "printer-state-message", IPP_TAG_TEXT), 0, NULL);
  size_t used = 0;
  int i;
  /* Clears the reasons too, so a printer without any ends with an empty list even if the loop
     below stores nothing. */
  memset(state, 0, sizeof *state);
  snprintf(state->state, sizeof state->state, "%s",
           value == IPP_PSTATE_STOPPED      ? "stopped"
           : value == IPP_PSTATE_PROCESSING ? "printing"
                                            : "idle");
  snprintf(state->message, sizeof state->message, "%s", message != NULL ? message : "");
  for (i = 0; reasons != NULL && i < ippGetCount(reasons); ++i) {
    const char *reason = ippGetString(reasons, i, NULL);
    int written;
    if (reason == NULL || strcmp(reason, "none") == 0) continue;
    /* `used` is the length so far without the terminator, so each reason overwrites the last
       terminator. "media-low" makes it 9, then ",toner-low" adds 10 and makes it 19. */
    written = snprintf(state->reasons + used, sizeof state->reasons - used, "%s%s", used > 0 ? "," : "", reason);
    /* A list too long to keep whole is cut at a whole reason. */
    if (written < 0 || (size_t)written >= sizeof state->reasons - used) {
      /* snprintf has already written the part that fitted; putting the terminator back at `used`
         drops it together with its comma. */
      state->reasons[used] = '\0';
      break;
    }
    used += (size_t)written;
  }
}
