/* Symbol visibility: every library is built with hidden visibility, and each
 * name a host or the engine may look up is marked with KV_EXPORT. */
#ifndef KELVORN_EXPORT_H
#define KELVORN_EXPORT_H
#define KV_EXPORT __attribute__((visibility("default")))
#endif
