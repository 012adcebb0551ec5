/* The repair journal of pumerast.dll as the Windows host uses it. The
 * journal is the file "kelvorn.journal" beside the host's executable: one
 * record a line, each written whole and flushed before the change it
 * records, so a crash loses at most a record that was not yet acted on. */
#ifndef KELVORN_WINKIT_JOURNAL_HOST_H
#define KELVORN_WINKIT_JOURNAL_HOST_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KV_JOURNAL_OPEN = 0, KV_JOURNAL_ENDED = 1, KV_JOURNAL_UNDONE = 2 };

/* Begins a session the engine's journal object joins; its number, or 0. */
int32_t KvJournalBegin(const char* label);
/* Ends the open session; 1, or 0 when none is open. */
int32_t KvJournalEnd(void);
/* Records a file's bytes and attributes in the open session, so that undo
 * can give it back; 1, or 0 when it cannot be read or no session is open. */
int32_t KvJournalSaveFile(const char* path);

typedef void (*KvJournalSessionProc)(void* context, int32_t session, const char* label, int32_t records,
                                     int32_t state);
/* Calls back once per session, oldest first; 1, or 0 when the journal
 * cannot be read. */
int32_t KvJournalList(KvJournalSessionProc each, void* context);
/* Puts back what an ended session changed, newest change first, and marks
 * it undone. 1 on success; 0 with the reason in error. */
int32_t KvJournalUndo(int32_t session, char* error, uint32_t errorSize);

#ifdef __cplusplus
}
#endif
#endif
