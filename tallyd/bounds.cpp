// tallyd: what a local user other than root may make the daemon hold (sessions
// and bytes), and the share of each dispatch pass its sessions may take.
#include "tallyd.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

struct uid_usage {
    uid_usage* next;
    uid_t uid;
    unsigned sessions;
    size_t bytes;
    // Round robin over the user's sessions in accept order: within a pass the
    // user reads from sessions past the cursor only, and once a pass leaves
    // part of the share unused, the next one starts over from the first.
    uint64_t cursor;
    uint64_t pass;
    int reads;
    bool named;
    char name[33];
};

static struct {
    uid_usage* usages; // one per bounded user with a session, few in practice
    unsigned sessions; // sessions of all bounded users together
    unsigned session_limit = UINT_MAX;
    uint64_t pass = 1;
} b;

void bounds_set_descriptor_limit(unsigned long limit)
{
    b.session_limit = static_cast<unsigned>(limit > 2 * ROOT_RESERVED_FDS ? limit - ROOT_RESERVED_FDS : limit / 2);
}

bool session_bind_peer(session* s, bool known, uid_t uid)
{
    if (known && uid == 0)
        return true;
    // A peer whose credentials could not be read counts as one more user,
    // under the uid no account has.
    uid_t key = known ? uid : static_cast<uid_t>(-1);
    uid_usage* u = b.usages;
    while (u && u->uid != key)
        u = u->next;
    if (b.sessions >= b.session_limit || (u && u->sessions >= UID_MAX_SESSIONS))
        return false;
    if (!u) {
        u = static_cast<uid_usage*>(calloc(1, sizeof *u));
        if (!u)
            return false;
        u->uid = key;
        u->next = b.usages;
        b.usages = u;
    }
    ++u->sessions;
    ++b.sessions;
    s->usage = u;
    return true;
}

void usage_detach(session* s)
{
    uid_usage* u = s->usage;
    if (!u)
        return;
    s->usage = nullptr;
    u->bytes -= s->inlen; // its entries were uncharged as they went
    --b.sessions;
    if (--u->sessions > 0)
        return;
    for (uid_usage** link = &b.usages; *link; link = &(*link)->next) {
        if (*link == u) {
            *link = u->next;
            break;
        }
    }
    free(u);
}

bool usage_charge(session* s, size_t n)
{
    uid_usage* u = s->usage;
    if (!u)
        return true;
    if (n > UID_MAX_BYTES - u->bytes)
        return false;
    u->bytes += n;
    return true;
}

void usage_uncharge(session* s, size_t n)
{
    if (s->usage)
        s->usage->bytes -= n;
}

uid_t usage_uid(const session* s)
{
    return s->usage->uid;
}

size_t app_entry_cost(size_t len)
{
    // the entry, its name and the allocator's own header
    return sizeof(app_entry) + len + 1 + 16;
}

const char* usage_name(session* s)
{
    uid_usage* u = s->usage;
    if (!u->named) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (u->uid != static_cast<uid_t>(-1) && getpwuid_r(u->uid, &pw, buf, sizeof buf, &found) == 0 && found)
            snprintf(u->name, sizeof u->name, "%.32s", found->pw_name);
        else
            snprintf(u->name, sizeof u->name, "%u", static_cast<unsigned>(u->uid));
        u->named = true;
    }
    return u->name;
}

bool session_may_read(session* s)
{
    uid_usage* u = s->usage;
    if (!u)
        return true;
    if (u->pass != b.pass) {
        if (u->reads < UID_READS_PER_PASS)
            u->cursor = 0;
        u->pass = b.pass;
        u->reads = 0;
    }
    // The dispatcher walks the sessions in accept order, so the turns it
    // meets within a pass only grow.
    if (u->reads >= UID_READS_PER_PASS || s->turn <= u->cursor)
        return false;
    ++u->reads;
    u->cursor = s->turn;
    return true;
}

void bounds_pass_done()
{
    ++b.pass;
}
