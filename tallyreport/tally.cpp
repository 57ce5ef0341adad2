// tallyreport: rebuilds server and application runs from the log's lines, as
// tallyd made them, and adds each finished run to its group.
#include "tallyreport.h"

#include <algorithm>

namespace {

struct app_run {
    uint32_t name;
    int64_t start;
    bool counted; // started inside [since, until)
};

struct held_end {
    uint32_t name;
    int64_t start, end;
    end_kind kind;
    bool counted;
};

struct run {
    uint32_t user;
    int64_t start;
    bool counted;
    uint64_t lines = 0;         // its lines inside the window, should the pid turn out ambiguous
    std::vector<app_run> apps;  // oldest first, like the daemon's list read backwards
    std::vector<held_end> held; // ends kept back while a second run of the pid is in doubt
};

// A "stopapp" line whose text ends in ")" may be a client's line or one of the
// close lines that tallyd writes with a reason; only the "stopserver" line
// after them tells which.
struct pending_stop {
    std::string name;
    int64_t time;
};

} // namespace

struct pid_slot {
    std::unique_ptr<run> current;
    // The run that a later "startserver" of the same pid displaced: lost,
    // unless a later line shows that its session was still there.
    std::unique_ptr<run> displaced;
    std::vector<pending_stop> pending;
    // While above 0, the pid stands for that many sessions at once and its
    // lines are counted, not read.
    int ambiguous_sessions = 0;
};

struct tally_ops {
    tally& t;
    uint64_t pending_total = 0;

    bool in_window(int64_t time) const { return time >= t.opts_.since && time < t.opts_.until; }

    uint32_t intern(std::string_view name)
    {
        auto it = t.names_.find(name);
        if (it != t.names_.end())
            return it->second;
        auto id = static_cast<uint32_t>(t.name_of_.size());
        t.name_of_.push_back(&t.names_.emplace(std::string(name), id).first->first);
        return id;
    }

    // The number of a name seen before, or -1: a name never started cannot
    // match an entry.
    int64_t known(std::string_view name) const
    {
        auto it = t.names_.find(name);
        return it == t.names_.end() ? -1 : it->second;
    }

    std::string_view name_of(uint32_t id) const { return *t.name_of_[id]; }

    void record(uint32_t user, uint32_t app, int64_t start, int64_t end, end_kind kind)
    {
        uint64_t key = t.opts_.by == BY_USER ? user : t.opts_.by == BY_APP ? app : static_cast<uint64_t>(user) << 32 | app;
        group_totals& g = t.groups_[key];
        ++g.runs;
        switch (kind) {
        case END_NORMAL:
            break;
        case END_CRASHED:
            ++g.crashed;
            break;
        case END_KILLED:
            ++g.killed;
            break;
        case END_LOST:
            ++g.lost;
            return; // no time to add
        case END_OPEN:
            ++g.open;
            break;
        }
        int64_t length = end - start;
        if (length < 0) {
            ++t.flagged; // the clock was stepped back during the run
            length = 0;
        }
        g.seconds += static_cast<uint64_t>(length);
        ++g.timed;
        g.lengths.add(length);
    }

    void record_app(const run& r, uint32_t name, int64_t start, int64_t end, end_kind kind, bool counted)
    {
        if (counted && t.opts_.by != BY_USER)
            record(r.user, name, start, end, kind);
    }

    void record_server(const run& r, int64_t end, end_kind kind)
    {
        if (r.counted && t.opts_.by == BY_USER)
            record(r.user, 0, r.start, end, kind);
    }

    // Ends the application at index i of the run.
    void end_app(pid_slot& slot, run& r, size_t i, int64_t end, end_kind kind)
    {
        app_run& a = r.apps[i];
        if (slot.displaced)
            r.held.push_back({a.name, a.start, end, kind, a.counted});
        else
            record_app(r, a.name, a.start, end, kind, a.counted);
        r.apps.erase(r.apps.begin() + static_cast<ptrdiff_t>(i));
        --t.open_apps_;
    }

    // The daemon removes the newest entry of that name; a "stopapp" sent
    // without a name is logged as "(null)" and removes the newest entry.
    ptrdiff_t find_app(const std::vector<app_run>& apps, std::string_view name) const
    {
        if (name == "(null)")
            return static_cast<ptrdiff_t>(apps.size()) - 1;
        int64_t id = known(name);
        for (size_t i = apps.size(); id >= 0 && i-- > 0;)
            if (apps[i].name == id)
                return static_cast<ptrdiff_t>(i);
        return -1;
    }

    void drop_slot_if_idle(int32_t pid, pid_slot& slot)
    {
        if (!slot.current && !slot.displaced && slot.pending.empty() && slot.ambiguous_sessions == 0)
            t.pids_.erase(pid);
    }

    void forget_pending(pid_slot& slot)
    {
        pending_total -= slot.pending.size();
        slot.pending.clear();
    }

    // The pid's lines cannot be told apart: both runs and everything read of
    // them count as ambiguous, and the pid's lines stay so until its sessions end.
    void make_ambiguous(pid_slot& slot, int sessions_left)
    {
        for (run* r : {slot.current.get(), slot.displaced.get()}) {
            if (!r)
                continue;
            t.ambiguous += r->lines;
            t.open_apps_ -= r->apps.size();
        }
        slot.current.reset();
        slot.displaced.reset();
        forget_pending(slot);
        slot.ambiguous_sessions = sessions_left;
    }

    // A client's "stopapp"; false when it showed the pid to be ambiguous.
    bool client_stop(pid_slot& slot, std::string_view name, int64_t time, bool line_in_window)
    {
        run& r = *slot.current;
        ptrdiff_t i = find_app(r.apps, name);
        if (i >= 0) {
            end_app(slot, r, static_cast<size_t>(i), time, END_NORMAL);
            return true;
        }
        if (slot.displaced && find_app(slot.displaced->apps, name) >= 0) {
            make_ambiguous(slot, 2);
            return false;
        }
        // A close line with no start: the file began in the middle of the run.
        if (line_in_window) {
            ++t.unparsed;
            --r.lines;
        }
        return true;
    }

    bool flush_pending(pid_slot& slot)
    {
        std::vector<pending_stop> lines = std::move(slot.pending);
        pending_total -= lines.size();
        slot.pending.clear();
        for (auto& p : lines)
            if (!client_stop(slot, p.name, p.time, in_window(p.time)))
                return false;
        return true;
    }

    // Where the close lines with this reason begin among the pending lines:
    // the lines before are a client's, the rest name every entry still listed,
    // newest first. -1 when no split fits.
    ptrdiff_t match_close(const run& r, const std::vector<pending_stop>& pending, std::string_view reason) const
    {
        std::vector<std::string_view> names;
        names.reserve(r.apps.size());
        for (auto& a : r.apps)
            names.push_back(name_of(a.name));
        size_t n = pending.size();
        for (size_t j = 0;; ++j) {
            // Each client line before the split removes one entry or none, so
            // once too few lines remain no later split can fit.
            if (n - j < names.size())
                return -1;
            if (n - j == names.size()) {
                bool fits = true;
                for (size_t i = 0; fits && i < names.size(); ++i) {
                    std::string_view line = pending[j + i].name;
                    std::string_view name = names[names.size() - 1 - i];
                    fits = line.size() == name.size() + reason.size() + 3 && line.substr(0, name.size()) == name &&
                           line.substr(name.size(), 2) == " (" && line.substr(name.size() + 2, reason.size()) == reason &&
                           line.back() == ')';
                }
                if (fits)
                    return static_cast<ptrdiff_t>(j);
            }
            if (j == n)
                return -1;
            std::string_view line = pending[j].name;
            ptrdiff_t k = -1;
            if (line == "(null)")
                k = static_cast<ptrdiff_t>(names.size()) - 1;
            else
                for (size_t i = names.size(); k < 0 && i-- > 0;)
                    if (names[i] == line)
                        k = static_cast<ptrdiff_t>(i);
            if (k >= 0)
                names.erase(names.begin() + k);
        }
    }

    // The displaced run's session never ended in the log: it was lost.
    void settle_lost(pid_slot& slot)
    {
        if (!slot.displaced)
            return;
        run& r = *slot.displaced;
        for (auto& h : r.held)
            record_app(r, h.name, h.start, h.end, h.kind, h.counted);
        for (auto& a : r.apps)
            record_app(r, a.name, a.start, 0, END_LOST, a.counted);
        t.open_apps_ -= r.apps.size();
        record_server(r, 0, END_LOST);
        slot.displaced.reset();
        if (slot.current) {
            run& c = *slot.current;
            for (auto& h : c.held)
                record_app(c, h.name, h.start, h.end, h.kind, h.counted);
            c.held.clear();
        }
    }

    void on_startserver(pid_slot& slot, const log_line& l, int64_t time, bool line_in_window)
    {
        if (slot.current) {
            if (!flush_pending(slot)) {
                // The pid is now ambiguous; this line starts one more session.
                ++slot.ambiguous_sessions;
                t.ambiguous += line_in_window;
                return;
            }
            settle_lost(slot);
            slot.displaced = std::move(slot.current);
        }
        slot.current = std::make_unique<run>();
        run& r = *slot.current;
        r.user = intern(l.text);
        r.start = time;
        r.counted = in_window(time);
        r.lines = line_in_window;
    }

    void on_stopapp(pid_slot& slot, const log_line& l, int64_t time)
    {
        if (l.text.empty() || l.text.back() != ')') {
            if (flush_pending(slot))
                client_stop(slot, l.text, time, in_window(time));
            return;
        }
        slot.pending.push_back({std::string(l.text), time});
        ++pending_total;
        // Close lines name entries still listed, so lines beyond that many
        // before the end cannot be close lines.
        for (;;) {
            size_t listed = slot.current->apps.size();
            if (slot.displaced)
                listed = std::max(listed, slot.displaced->apps.size());
            if (slot.pending.size() <= listed)
                break;
            pending_stop p = std::move(slot.pending.front());
            slot.pending.erase(slot.pending.begin());
            --pending_total;
            if (!client_stop(slot, p.name, p.time, in_window(p.time)))
                return;
        }
    }

    void on_stopserver(int32_t pid, pid_slot& slot, const log_line& l, int64_t time)
    {
        end_kind kind = !l.has_reason ? END_NORMAL : l.text == "killed" ? END_KILLED : END_CRASHED;
        run& r = *slot.current;
        ptrdiff_t split = static_cast<ptrdiff_t>(slot.pending.size());
        if (l.has_reason) {
            ptrdiff_t found = match_close(r, slot.pending, l.text);
            if (found < 0 && slot.displaced && match_close(*slot.displaced, slot.pending, l.text) >= 0) {
                // The displaced run's session closed: both were alive at once.
                make_ambiguous(slot, 1);
                return;
            }
            if (found >= 0)
                split = found;
        }
        std::vector<pending_stop> lines = std::move(slot.pending);
        pending_total -= lines.size();
        slot.pending.clear();
        for (ptrdiff_t i = 0; i < split; ++i)
            if (!client_stop(slot, lines[static_cast<size_t>(i)].name, lines[static_cast<size_t>(i)].time,
                             in_window(lines[static_cast<size_t>(i)].time))) {
                // The line that ended one of the sessions is now ambiguous too.
                slot.ambiguous_sessions = std::max(0, slot.ambiguous_sessions - 1);
                drop_slot_if_idle(pid, slot);
                return;
            }
        settle_lost(slot);
        // The close lines, newest entry first; then what the log left open.
        for (size_t i = static_cast<size_t>(split); i < lines.size(); ++i)
            end_app(slot, r, r.apps.size() - 1, lines[i].time, kind);
        while (!r.apps.empty())
            end_app(slot, r, r.apps.size() - 1, time, kind);
        record_server(r, time, kind);
        slot.current.reset();
        drop_slot_if_idle(pid, slot);
    }

    void add_line(std::string_view text)
    {
        log_line l;
        if (!parse_line(text, l)) {
            civil_time c;
            if (!parse_stamp(text, c)) {
                ++t.unparsed;
                return;
            }
            int64_t time = t.clock_.resolve(c);
            t.last_time_ = time;
            t.unparsed += in_window(time);
            return;
        }
        int64_t time = t.clock_.resolve(l.when);
        t.last_time_ = time;
        bool line_in_window = in_window(time);
        handle(l, time, line_in_window);
        if (line_in_window) {
            int64_t running = static_cast<int64_t>(t.open_apps_) - static_cast<int64_t>(pending_total);
            if (running > static_cast<int64_t>(t.peak_apps)) {
                t.peak_apps = static_cast<uint64_t>(running);
                t.peak_at.assign(l.stamp);
            }
        }
    }

    void handle(const log_line& l, int64_t time, bool line_in_window)
    {
        // Lines before a "startserver" carry pid 0, whichever session wrote them.
        if (l.pid == 0) {
            t.ambiguous += line_in_window;
            return;
        }
        auto found = t.pids_.find(l.pid);
        if (found == t.pids_.end()) {
            if (l.kind != LINE_STARTSERVER) {
                t.unparsed += line_in_window; // no start in the log
                return;
            }
            found = t.pids_.emplace(l.pid, std::make_unique<pid_slot>()).first;
        }
        pid_slot& slot = *found->second;
        if (slot.ambiguous_sessions > 0) {
            t.ambiguous += line_in_window;
            if (l.kind == LINE_STARTSERVER)
                ++slot.ambiguous_sessions;
            else if (l.kind == LINE_STOPSERVER && --slot.ambiguous_sessions == 0)
                drop_slot_if_idle(l.pid, slot);
            return;
        }
        if (l.kind == LINE_STARTSERVER) {
            on_startserver(slot, l, time, line_in_window);
            return;
        }
        if (!slot.current) {
            t.unparsed += line_in_window;
            drop_slot_if_idle(l.pid, slot);
            return;
        }
        slot.current->lines += line_in_window;
        switch (l.kind) {
        case LINE_STARTAPP:
            if (!flush_pending(slot))
                return; // this line was the run's: counted with it
            slot.current->apps.push_back({intern(l.text), time, in_window(time)});
            ++t.open_apps_;
            break;
        case LINE_STOPAPP:
            on_stopapp(slot, l, time);
            break;
        case LINE_STOPSERVER:
            on_stopserver(l.pid, slot, l, time);
            break;
        case LINE_STARTSERVER:
            break;
        }
    }

    void finish()
    {
        for (auto& [pid, slot_ptr] : t.pids_) {
            pid_slot& slot = *slot_ptr;
            if (slot.current && !flush_pending(slot))
                continue;
            if (!slot.current)
                continue;
            settle_lost(slot);
            run& r = *slot.current;
            while (!r.apps.empty())
                end_app(slot, r, r.apps.size() - 1, t.last_time_, END_OPEN);
            record_server(r, t.last_time_, END_OPEN);
            slot.current.reset();
        }
        t.pids_.clear();
    }
};

void length_counts::merge()
{
    std::sort(recent_.begin(), recent_.end());
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(merged_.size() + recent_.size());
    size_t i = 0, j = 0;
    auto put = [&out](uint32_t length, uint32_t count) {
        if (!out.empty() && out.back().first == length && out.back().second <= UINT32_MAX - count)
            out.back().second += count;
        else
            out.emplace_back(length, count);
    };
    while (i < merged_.size() || j < recent_.size()) {
        if (j == recent_.size() || (i < merged_.size() && merged_[i].first <= recent_[j]))
            put(merged_[i].first, merged_[i].second), ++i;
        else
            put(recent_[j], 1), ++j;
    }
    merged_ = std::move(out);
    recent_.clear();
}

const std::vector<std::pair<uint32_t, uint32_t>>& length_counts::sorted()
{
    if (!recent_.empty())
        merge();
    return merged_;
}

tally::tally(const tally_options& opts) : opts_(opts), ops_(new tally_ops{*this, 0}) {}

tally::~tally() = default;

std::vector<group_row> tally::groups()
{
    std::vector<group_row> rows;
    rows.reserve(groups_.size());
    for (auto& [key, g] : groups_) {
        group_row r{{}, {}, &g};
        auto user = static_cast<uint32_t>(key >> 32), app = static_cast<uint32_t>(key);
        if (opts_.by == BY_USER)
            r.user = *name_of_[app];
        else if (opts_.by == BY_APP)
            r.app = *name_of_[app];
        else
            r.user = *name_of_[user], r.app = *name_of_[app];
        rows.push_back(r);
    }
    return rows;
}

void tally::add_line(std::string_view line)
{
    ops_->add_line(line);
}

void tally::finish()
{
    if (finished_)
        return;
    finished_ = true;
    ops_->finish();
}
