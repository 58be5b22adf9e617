// Marks a definition as part of the library's C interface. cloudprint.h declares every such
// name inside extern "C", so definitions take C linkage from it; the export map does the rest.
#ifndef CLOUDPRINT_UTIL_EXPORT_H
#define CLOUDPRINT_UTIL_EXPORT_H

#define CP_EXPORT __attribute__((visibility("default")))

#endif
