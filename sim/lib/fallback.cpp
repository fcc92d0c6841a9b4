// libqvsimcore.so: the fallback core. Answers a call from qvsim.json, checked as qvsim checks it,
// through the same answers the libraries give from a snapshot: the JSON is turned into the image
// a snapshot of it would hold.
#include "sim/core/fallback.h"

#include "sim/state/state.h"

namespace {

template <typename Answer> auto answer_from_json(const sim_json_call *call, Answer answer) {
    auto image = sim_state_image(call->directory);
    sim_image checked;
    const unsigned char *bytes =
        image ? reinterpret_cast<const unsigned char *>(image->data()) : nullptr;
    bool readable = image && sim_image_check(bytes, image->size(), checked);
    return answer(readable ? &checked : nullptr);
}

} // namespace

uint32_t qvsim_status32(const sim_json_call *call, int32_t service, uint32_t *state, char *name) {
    return answer_from_json(call, [&](const sim_image *image) {
        return sim_answer_status32(image, call->call, service, state, name, *call->line);
    });
}

uint16_t qvsim_status16(const sim_json_call *call, uint32_t service, uint16_t *status, char *name) {
    return answer_from_json(call, [&](const sim_image *image) {
        return sim_answer_status16(image, call->call, service, status, name, *call->line);
    });
}

uint16_t qvsim_services(const sim_json_call *call, uint16_t kind, uint16_t level, uint32_t reserved,
                        void *entries, uint16_t *count) {
    return answer_from_json(call, [&](const sim_image *image) {
        return sim_answer_services(image, call->call, kind, level, reserved, entries, count,
                                   *call->line);
    });
}

void qvsim_verb(const sim_json_call *call, const char *entry, void *block) {
    answer_from_json(call, [&](const sim_image *image) {
        sim_answer_verb(image, call->call, entry, block, *call->line);
        return 0;
    });
}
