// The short-buffer handshake and where a reply buffer may lie.
#include <cstring>

#include "conform/conform.h"
#include "query/query.h"

namespace {

// The complete answer of a verb through the tools' display query, or a reason to skip the checks
// that need one.
struct complete_answer {
    // `place` points into the block that `buffer` holds, so a place is good only as long as the
    // struct it came with.
    query::reply_buffer buffer;
    conform_link_place place;
    uint16_t primary_rc = 0;
};

// True comes back only with `complete` filled in. False comes back with the verdict already set,
// to a failure when there is no buffer and to a skip when there is no usable answer, so a caller
// just returns, leaving the remaining verbs untried.
bool answer_of(const subsys::verb_entries &verbs, const char *name, complete_answer &complete,
               conform_verdict &verdict) {
    if (!complete.buffer.allocate()) {
        verdict.fail("no memory below 4 GiB for the reply buffer");
        return false;
    }
    query::display_answer answer = query::display_query(QV_SECTION_LINKS, complete.buffer, verbs);
    if (answer.outcome == query::display_outcome::failed ||
        answer.outcome == query::display_outcome::no_memory) {
        verdict.skip(std::string(name) + " does not answer (primary " +
                     conform_hex16(answer.primary_rc) + "): needs a subsystem that answers");
        return false;
    }
    std::string why;
    // An outcome that is neither answered nor one of the two handled above gives no place, and so
    // ends in the same skip as a section that does not parse.
    std::optional<conform_link_place> place = answer.outcome == query::display_outcome::answered
                                                  ? conform_link_section(answer.section, why)
                                                  : std::nullopt;
    if (!place) {
        verdict.skip(std::string(name) + " sends no link section within its reply buffer");
        return false;
    }
    complete.place = *place;
    complete.primary_rc = answer.primary_rc;
    return true;
}

// Counts from the start of the block to the end of the link section, whatever precedes the section
// included: a section of 200 bytes at offset 64 takes 264.
uint64_t bytes_taken(const complete_answer &complete) {
    auto start = reinterpret_cast<uintptr_t>(complete.buffer.block());
    return reinterpret_cast<uintptr_t>(complete.place.start) - start + complete.place.size;
}

} // namespace

// For each verb, fetches a full answer to learn its size, calls the entry with buffers too short
// for it, then calls again with the length the short reply asked for. The link section of that
// last reply must match the full answer byte for byte.
void check_handshake(conform_session &session, conform_verdict &verdict) {
    const subsys::entries &entries = session.entries();
    for (const auto &verb : CONFORM_VERBS) {
        subsys::verb_entry *entry = entries.verbs.*verb.entry;
        std::string name = verb.name;
        complete_answer full;
        if (!answer_of(conform_through(entries, verb), verb.name, full, verdict))
            return;
        uint64_t takes = bytes_taken(full);
        std::string expected(full.place.bytes());
        // Too small by far, and by one byte: both get the short reply with the size needed.
        for (uint64_t length : {uint64_t{1}, takes - 1}) {
            low_block small(static_cast<size_t>(length), false);
            display_vcb vcb{};
            conform_fill_display(vcb, small.address(), static_cast<uint32_t>(length));
            entry(&vcb);
            std::string call = name + " with " + std::to_string(length) + " of the " +
                               std::to_string(takes) + " bytes the answer takes";
            // A fault at one length moves on to the next, so a verb can be reported for both
            // lengths.
            if (!conform_short_reply(vcb)) {
                verdict.fail(call + " answered primary " + conform_hex16(vcb.primary_rc) +
                             " secondary " + conform_hex32(vcb.secondary_rc) +
                             ", not the short-buffer reply");
                continue;
            }
            // What the answer takes is a lower bound, not the exact figure: with 264 taken, a
            // reply asking for 263 fails, while 264 or 300 goes on to the second call.
            if (vcb.needed_length < takes) {
                verdict.fail(call + " asked for " + std::to_string(vcb.needed_length) + " bytes");
                continue;
            }
            // Tested before the block is mapped, so that an absurd length never sizes an
            // allocation.
            if (vcb.needed_length > CONFORM_LARGEST_REPLY)
                continue; // the watched call named it
            // A buffer of exactly the size asked for gets the whole answer.
            low_block asked(vcb.needed_length, false);
            // A fresh zeroed block, so that nothing the short reply left in `vcb` can pass for
            // part of the second answer.
            display_vcb again{};
            conform_fill_display(again, asked.address(), vcb.needed_length);
            entry(&again);
            std::string with =
                name + " with the " + std::to_string(vcb.needed_length) + " bytes it asked for";
            std::string why;
            std::optional<conform_link_place> got;
            // The order of the branches matters: the section is looked for only in a reply that
            // answered, and `got` is read only once the branch before has filled it.
            if (!conform_answered(again)) {
                verdict.fail(with + " answered primary " + conform_hex16(again.primary_rc) +
                             " needed " + std::to_string(again.needed_length));
            } else if (!(got = conform_link_section_of(again, asked.address(), vcb.needed_length,
                                                       why))) {
                verdict.fail(conform_joined({with, ": ", why}));
            } else if (got->bytes() != expected) {
                verdict.fail(with + " gave another link section than with a large buffer");
            }
        }
    }
}

// Repeats each verb's query with the reply buffer between 2 and 4 GiB, where the top bit of a
// 32-bit address is set. Code that widens such an address as a signed number turns 0x80000000 into
// 0xFFFFFFFF80000000 and misses the buffer.
void check_low_addresses(conform_session &session, conform_verdict &verdict) {
    {
        // The inner scope ends the probe's life before the loop asks for blocks in the same range.
        low_block probe(CONFORM_REPLY_LENGTH, false, low_block::where::high);
        if (!probe.mapped()) {
            verdict.skip("no free addresses from 2 to 4 GiB in this process (a sanitizer's "
                         "shadow memory may lie there)");
            return;
        }
    }
    const subsys::entries &entries = session.entries();
    for (const auto &verb : CONFORM_VERBS) {
        subsys::verb_entry *entry = entries.verbs.*verb.entry;
        complete_answer low;
        if (!answer_of(conform_through(entries, verb), verb.name, low, verdict))
            return;
        // The same length as the buffer that already worked, so that a short buffer cannot explain
        // a difference.
        uint32_t length = low.buffer.size();
        low_block high(length, false, low_block::where::high);
        display_vcb vcb{};
        conform_fill_display(vcb, high.address(), length);
        entry(&vcb);
        std::string why;
        std::string call =
            std::string(verb.name) + " with its reply buffer at " + conform_hex32(high.address());
        // Noted before the reply is judged, so the address used is on record for a verb that
        // passes too.
        verdict.note(call);
        std::optional<conform_link_place> got;
        if (!conform_answered(vcb))
            verdict.fail(call + " answered primary " + conform_hex16(vcb.primary_rc) +
                         ", below 2 GiB primary " + conform_hex16(low.primary_rc));
        else if (!(got = conform_link_section_of(vcb, high.address(), length, why)))
            verdict.fail(conform_joined({call, ": ", why}));
        else if (got->bytes() != low.place.bytes())
            verdict.fail(call + " gave another link section than below 2 GiB");
    }
}
