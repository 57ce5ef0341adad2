// tallyd: the descriptor poll dispatcher, one table of descriptors with their
// callbacks, and the pass that waits for readiness and runs the callbacks.
#include "tallyd.h"

#include <stdlib.h>

struct pollfd* poll_fds;
struct poll_handler* poll_handlers;
int poll_capacity;
int poll_count;

int poll_grow(int n)
{
    // Both arrays are resized before either pointer is replaced, so a failure
    // leaves the table as it was.
    auto* fds = static_cast<struct pollfd*>(realloc(poll_fds, sizeof(struct pollfd) * n));
    if (!fds)
        return 0;
    poll_fds = fds;
    auto* handlers = static_cast<poll_handler*>(realloc(poll_handlers, sizeof(poll_handler) * n));
    if (!handlers)
        return 0;
    poll_handlers = handlers;
    poll_capacity = n;
    for (int i = poll_count; i < n; ++i) {
        poll_fds[i] = {-1, 0, 0};
        poll_handlers[i] = {nullptr, nullptr};
    }
    return 1;
}

void poll_init()
{
    poll_grow(32);
}

void poll_reset()
{
    free(poll_fds);
    free(poll_handlers);
    poll_fds = nullptr;
    poll_handlers = nullptr;
    poll_capacity = 0;
    poll_count = 0;
}

int poll_register(int fd, int events, poll_callback callback, void* context)
{
    int slot = -1;
    for (;;) {
        for (int i = 0; i < poll_capacity; ++i) {
            if (poll_fds[i].fd == -1) {
                slot = i;
                break;
            }
        }
        if (slot != -1)
            break;
        if (!poll_grow(poll_capacity ? poll_capacity * 2 : 32))
            return 0;
    }
    poll_fds[slot] = {fd, static_cast<short>(events), 0};
    poll_handlers[slot] = {callback, context};
    ++poll_count;
    return 1;
}

int poll_unregister(int fd)
{
    int found = -1;
    for (int i = 0; i < poll_count; ++i) {
        if (poll_fds[i].fd == fd) {
            found = i;
            break;
        }
    }
    if (found == -1)
        return 0;
    --poll_count;
    for (int i = found; i < poll_count; ++i) {
        poll_fds[i] = poll_fds[i + 1];
        poll_handlers[i] = poll_handlers[i + 1];
    }
    poll_fds[poll_count] = {-1, 0, 0};
    poll_handlers[poll_count] = {nullptr, nullptr};
    return 1;
}

int poll_set_events(int fd, int events)
{
    for (int i = 0; i < poll_count; ++i) {
        if (poll_fds[i].fd == fd) {
            poll_fds[i].events = static_cast<short>(events);
            return 1;
        }
    }
    return 0;
}

void poll_dispatch()
{
    int ready = poll(poll_fds, poll_count, 1000);
    if (ready <= 0)
        return;
    // Callbacks may register descriptors and so move both arrays: index afresh
    // after every call.
    for (int i = 0; i < poll_count; ++i) {
        int revents = poll_fds[i].revents;
        if (revents == 0)
            continue;
        poll_handlers[i].callback(poll_fds[i].fd, revents, poll_handlers[i].context);
        poll_fds[i].revents = 0;
    }
}
