// A sequence count for words read on every message and rewritten rarely (a reload): the
// writer, one at a time under its own lock, makes the count odd while it rewrites; a reader
// reads the words between seqcount_read_begin and seqcount_read_valid, and reads under the
// writer's lock instead when that says no. The writer stores the words with release (or
// stronger) and the reader loads them with acquire: a reader that sees one new word then
// sees the count the writer made odd before it, so no fence is needed.
#pragma once
#include <atomic>

inline void seqcount_write_begin(std::atomic<unsigned> *seq)
{
    seq->store(seq->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline void seqcount_write_end(std::atomic<unsigned> *seq)
{
    seq->fetch_add(1, std::memory_order_release);
}

// The count to give seqcount_read_valid; odd means a rewrite runs (the read is not valid).
inline unsigned seqcount_read_begin(const std::atomic<unsigned> *seq)
{
    return seq->load(std::memory_order_acquire);
}

// True when no rewrite ran since seqcount_read_begin returned begin; the words were loaded
// with acquire, so this load comes after them.
inline bool seqcount_read_valid(const std::atomic<unsigned> *seq, unsigned begin)
{
    return !(begin & 1) && seq->load(std::memory_order_relaxed) == begin;
}
