/* Symbol visibility: every library is built with hidden visibility, and each
 * name a host or the engine may look up is marked with KV_EXPORT. A private
 * member of an exported class is marked KV_INTERNAL, so it stays inside the
 * library with the rest of the implementation. */
#ifndef KELVORN_EXPORT_H
#define KELVORN_EXPORT_H
#define KV_EXPORT __attribute__((visibility("default")))
#define KV_INTERNAL __attribute__((visibility("hidden")))
#endif
