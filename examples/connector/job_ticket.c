/* The ticket's members, one at a time: each is looked up in what the destination reports (the
 * same attributes its capabilities were written from), set as its CUPS job attribute when the
 * destination takes that value, and named in the left-out text when it does not. */
#include "job_ticket.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "printer_capabilities.h"

/* A size within a millimetre of the one asked for is that size: the service's microns and CUPS'
 * hundredths of a millimetre round differently. */
#define MEDIA_TOLERANCE_MICRONS 1000

/* The state the map_ functions share for one ticket. `count` and `options` describe one CUPS list
   and must change together. `print` points into the caller's ticket, so the ticket has to outlive
   the mapping. */
struct mapping {
  const cJSON *print; /* the ticket's "print" section */
  ipp_t *attributes;
  const char *destination;
  int count;
  cups_option_t **options;
  struct job_ticket_result *result;
};

#if defined(__GNUC__)
static void append(char *text, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
#endif
/* Adds at the end of `text`, which must already be a terminated string. What does not fit is cut
   off, and a full buffer is left as it is, so a long report loses its tail but never overruns. */
static void append(char *text, size_t size, const char *format, ...) {
  const size_t used = strlen(text);
  va_list args;
  if (used + 1 >= size) return;
  va_start(args, format);
  vsnprintf(text + used, size - used, format, args);
  va_end(args);
}

/* cupsAddOption may move the list and returns its new length, so the count is stored back at once;
   going on with the old one would lose options. The same pair goes into the applied text,
   separated by a space. */
static void set_option(struct mapping *m, const char *name, const char *value) {
  m->count = cupsAddOption(name, value, m->count, m->options);
  append(m->result->applied, sizeof m->result->applied, "%s%s=%s", m->result->applied[0] != '\0' ? " " : "", name,
         value);
}

#if defined(__GNUC__)
static void leave_out(struct mapping *m, const char *format, ...) __attribute__((format(printf, 2, 3)));
#endif
/* The entry is formatted on its own first, so that the separator can be put before it. Entries
   contain spaces, hence "; " between them. */
static void leave_out(struct mapping *m, const char *format, ...) {
  char what[CONNECTOR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  append(m->result->left_out, sizeof m->result->left_out, "%s%s", m->result->left_out[0] != '\0' ? "; " : "", what);
}

/* cJSON answers NULL when asked for a member of NULL, so a missing section and a missing member
   both come back as NULL, which the cJSON_Is... checks of the callers turn away. */
static const cJSON *member(const cJSON *object, const char *section, const char *name) {
  return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(object, section), name);
}

/* The text still belongs to the ticket and must not be freed here. */
static const char *text_member(const cJSON *object, const char *section, const char *name) {
  const cJSON *item = member(object, section, name);
  return cJSON_IsString(item) ? item->valuestring : NULL;
}

/* IPP_TAG_ZERO accepts the attribute whatever its value type, since media names may be sent as
   keywords or as names. An attribute the destination does not report counts as not taking the
   value. */
static int takes(ipp_t *attributes, const char *supported, const char *keyword) {
  ipp_attribute_t *values = ippFindAttribute(attributes, supported, IPP_TAG_ZERO);
  int i;
  for (i = 0; values != NULL && i < ippGetCount(values); ++i) {
    const char *value = ippGetString(values, i, NULL);
    if (value != NULL && strcmp(value, keyword) == 0) return 1;
  }
  return 0;
}

/* A keyword member: its CUPS value from `table` (pairs of the service's type and CUPS' keyword),
 * set when the destination takes it. */
static void map_keyword(struct mapping *m, const char *section, const char *attribute, const char *supported,
                        const char *const (*table)[2], size_t rows) {
  const char *type = text_member(m->print, section, "type");
  size_t i;
  if (type == NULL) return;
  for (i = 0; i < rows && strcmp(table[i][0], type) != 0; ++i) {
  }
  if (i == rows) return; /* AUTO: the destination's own choice */
  /* For example, duplex LONG_EDGE finds "two-sided-long-edge"; when sides-supported lists it, the
     job gets sides=two-sided-long-edge, otherwise the type and the keyword are both named in the
     left-out text. */
  if (takes(m->attributes, supported, table[i][1])) {
    set_option(m, attribute, table[i][1]);
  } else {
    leave_out(m, "%s %s (%.100s does not offer %s)", section, type, m->destination, table[i][1]);
  }
}

/* Left the ticket's type, right the CUPS keyword. The comparison is exact, and a type without a
   row sets no attribute. */
static const char *const sides_table[][2] = {
    {"NO_DUPLEX", "one-sided"}, {"LONG_EDGE", "two-sided-long-edge"}, {"SHORT_EDGE", "two-sided-short-edge"}};
static const char *const color_table[][2] = {{"STANDARD_COLOR", "color"},
                                             {"CUSTOM_COLOR", "color"},
                                             {"STANDARD_MONOCHROME", "monochrome"},
                                             {"CUSTOM_MONOCHROME", "monochrome"}};

static void map_copies(struct mapping *m) {
  const cJSON *copies = member(m->print, "copies", "copies");
  ipp_attribute_t *range = ippFindAttribute(m->attributes, "copies-supported", IPP_TAG_RANGE);
  int upper = 0;
  char value[16];
  if (!cJSON_IsNumber(copies)) return;
  /* ippGetRange returns the lower bound, which is not used: the check below takes 1 as the least.
     Without a reported range `upper` stays 0, so every count is left out. With 1-99, 3 copies are
     set and 120 are left out. */
  if (range != NULL) ippGetRange(range, 0, &upper);
  if (copies->valueint < 1 || copies->valueint > upper) {
    leave_out(m, "copies %d (%.100s takes at most %d)", copies->valueint, m->destination, upper);
    return;
  }
  snprintf(value, sizeof value, "%d", copies->valueint);
  set_option(m, "copies", value);
}

/* Joins the intervals into one CUPS list in the ticket's order: 1 to 3 and then 5 without an end
   give "1-3,5-2147483647". */
static void map_page_ranges(struct mapping *m) {
  const cJSON *intervals = member(m->print, "page_range", "interval");
  const cJSON *interval;
  char value[CONNECTOR_TEXT_SIZE] = "";
  if (!cJSON_IsArray(intervals) || cJSON_GetArraySize(intervals) == 0) return;
  cJSON_ArrayForEach(interval, intervals) {
    const cJSON *start = cJSON_GetObjectItemCaseSensitive(interval, "start");
    const cJSON *end = cJSON_GetObjectItemCaseSensitive(interval, "end");
    if (!cJSON_IsNumber(start)) continue;
    /* A range without an end runs to the last page. */
    append(value, sizeof value, "%s%d-%d", value[0] != '\0' ? "," : "", start->valueint,
           cJSON_IsNumber(end) ? end->valueint : INT_MAX);
  }
  if (value[0] == '\0') return;
  /* ippGetBoolean gives 0 for a missing attribute, so a destination that says nothing about page
     ranges is treated as one that prints every page. */
  if (ippGetBoolean(ippFindAttribute(m->attributes, "page-ranges-supported", IPP_TAG_BOOLEAN), 0)) {
    set_option(m, "page-ranges", value);
  } else {
    leave_out(m, "page_range %s (%.100s prints every page)", value, m->destination);
  }
}

/* Tries the ticket's vendor_id as an exact media name first, then the dimensions, and reports the
   size as left out when neither matches. */
static void map_media(struct mapping *m) {
  const cJSON *size = cJSON_GetObjectItemCaseSensitive(m->print, "media_size");
  const cJSON *width = cJSON_GetObjectItemCaseSensitive(size, "width_microns");
  const cJSON *height = cJSON_GetObjectItemCaseSensitive(size, "height_microns");
  const char *vendor = text_member(m->print, "media_size", "vendor_id");
  ipp_attribute_t *values = ippFindAttribute(m->attributes, "media-supported", IPP_TAG_ZERO);
  int i;
  if (!cJSON_IsObject(size)) return;
  if (vendor != NULL && takes(m->attributes, "media-supported", vendor)) {
    set_option(m, "media", vendor);
    return;
  }
  for (i = 0; cJSON_IsNumber(width) && cJSON_IsNumber(height) && values != NULL && i < ippGetCount(values); ++i) {
    const char *name = ippGetString(values, i, NULL);
    int w = 0;
    int h = 0;
    if (name == NULL || !printer_media_size(name, &w, &h)) continue;
    /* Both sides must be close, in the same orientation, and the first such name in the
       destination's order wins. Asked for 216000 x 279000, a 215900 x 279400 sheet matches (100
       and 400 off), while 210000 x 297000 does not. */
    if (abs(w - width->valueint) <= MEDIA_TOLERANCE_MICRONS && abs(h - height->valueint) <= MEDIA_TOLERANCE_MICRONS) {
      set_option(m, "media", name);
      return;
    }
  }
  if (cJSON_IsNumber(width) && cJSON_IsNumber(height)) {
    /* Adding 500 before the division rounds to the nearest millimetre: 215900 is shown as 216. */
    leave_out(m, "media_size %dx%d mm (%.100s has no such size)", (width->valueint + 500) / 1000,
              (height->valueint + 500) / 1000, m->destination);
  } else {
    leave_out(m, "media_size %.100s (%.100s has no such size)", vendor != NULL ? vendor : "without a height",
              m->destination);
  }
}

static void map_orientation(struct mapping *m) {
  const char *type = text_member(m->print, "page_orientation", "type");
  ipp_attribute_t *values = ippFindAttribute(m->attributes, "orientation-requested-supported", IPP_TAG_ENUM);
  /* The IPP orientation values start at 3, so 0 is free to mean that nothing is to be set. */
  const int wanted = type == NULL                     ? 0
                     : strcmp(type, "PORTRAIT") == 0  ? IPP_ORIENT_PORTRAIT
                     : strcmp(type, "LANDSCAPE") == 0 ? IPP_ORIENT_LANDSCAPE
                                                      : 0;
  char value[8];
  int i;
  if (wanted == 0) return; /* none, or AUTO: the destination's own choice */
  for (i = 0; values != NULL && i < ippGetCount(values); ++i) {
    if (ippGetInteger(values, i) != wanted) continue;
    /* CUPS gets the enum as its number, so LANDSCAPE becomes orientation-requested=4. */
    snprintf(value, sizeof value, "%d", wanted);
    set_option(m, "orientation-requested", value);
    return;
  }
  leave_out(m, "page_orientation %s (%.100s does not offer it)", type, m->destination);
}

/* An absent member sets nothing, but an explicit false is a request of its own, for uncollated
   copies. */
static void map_collate(struct mapping *m) {
  const cJSON *collate = member(m->print, "collate", "collate");
  const char *handling;
  if (!cJSON_IsBool(collate)) return;
  handling = cJSON_IsTrue(collate) ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies";
  if (takes(m->attributes, "multiple-document-handling-supported", handling)) {
    set_option(m, "multiple-document-handling", handling);
  } else {
    leave_out(m, "collate %s (%.100s does not offer %s)", cJSON_IsTrue(collate) ? "true" : "false", m->destination,
              handling);
  }
}

int job_ticket_options(const cJSON *ticket, ipp_t *attributes, const char *destination, int count,
                       cups_option_t **options, struct job_ticket_result *result) {
  struct mapping m;
  /* Cleared before anything can return: append needs terminated strings to start from, and a
     ticket without a print section must leave both texts empty. */
  memset(result, 0, sizeof *result);
  m.print = cJSON_GetObjectItemCaseSensitive(ticket, "print");
  m.attributes = attributes;
  m.destination = destination;
  m.count = count;
  m.options = options;
  m.result = result;
  if (!cJSON_IsObject(m.print)) return count;
  /* The members do not depend on each other; their order here is the order of the entries in both
     texts. */
  map_copies(&m);
  map_keyword(&m, "duplex", "sides", "sides-supported", sides_table, sizeof sides_table / sizeof sides_table[0]);
  map_keyword(&m, "color", "print-color-mode", "print-color-mode-supported", color_table,
              sizeof color_table / sizeof color_table[0]);
  map_page_ranges(&m);
  map_media(&m);
  map_orientation(&m);
  map_collate(&m);
  /* The count set_option kept up to date, which the caller needs along with `*options` to use or
     free the list. */
  return m.count;
}
