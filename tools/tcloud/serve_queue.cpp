/*
 * Keeps a client's unread lines as ranges into shared batches, so the queue copies no text until
 * it leaves. Push counts a range in and drops from the front while over the limit; Take copies
 * whole lines out. Both keep bytes_ and lines_ equal to what the ranges still cover.
 */
#include "serve_queue.h"

namespace tcloud {

size_t ClientQueue::LineBytes(const Entry& entry, size_t line) const {
    return entry.batch->lines[line].end - entry.batch->LineStart(line);
}

uint64_t ClientQueue::Push(std::shared_ptr<const MessageBatch> batch, size_t first, size_t last) {
    if (batch == nullptr || last > batch->lines.size() || first >= last) return 0;
    // Counted before the move below, which leaves batch null.
    const size_t added = batch->lines[last - 1].end - batch->LineStart(first);
    entries_.push_back({std::move(batch), first, last});
    bytes_ += added;
    lines_ += last - first;
    uint64_t dropped = 0;
    // A line larger than the limit by itself goes too, so the queue can end empty.
    while (bytes_ > limit_bytes_ && !entries_.empty()) {
        Entry& oldest = entries_.front();
        bytes_ -= LineBytes(oldest, oldest.first);
        --lines_;
        ++dropped;
        if (++oldest.first == oldest.last) entries_.pop_front();
    }
    return dropped;
}

size_t ClientQueue::Take(std::string* out, size_t budget) {
    size_t moved = 0;
    // With an empty out, a budget of 100 and lines of 40, an entry gives 80 bytes, then a third
    // line: 120.
    while (!entries_.empty() && out->size() < budget) {
        Entry& oldest = entries_.front();
        // As many whole lines of the entry as the budget takes, at least one.
        size_t end_line = oldest.first + 1;
        const size_t start = oldest.batch->LineStart(oldest.first);
        while (end_line < oldest.last &&
               out->size() + (oldest.batch->lines[end_line].end - start) <= budget) {
            ++end_line;
        }
        const size_t end = oldest.batch->lines[end_line - 1].end;
        out->append(oldest.batch->text, start, end - start);
        bytes_ -= end - start;
        lines_ -= end_line - oldest.first;
        moved += end_line - oldest.first;
        oldest.first = end_line;
        if (oldest.first == oldest.last) entries_.pop_front();
    }
    return moved;
}

}  // namespace tcloud
