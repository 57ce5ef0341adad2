// tallyreport: one tally: each line parsed, its stamp read in local time and
// handed to the runs; with a store, host after host.
#include "tally.h"

#include <algorithm>

namespace {

// The peak gets the same window as the runs, and whether hosts and holders are kept.
peak_options peak_options_of(const tally_options& opts)
{
    peak_options p;
    p.window = {opts.since, opts.until};
    p.hosts = opts.hosts;
    p.holders = opts.holders;
    return p;
}

} // namespace

// window_opened_ starts true when there is no lower bound, so add_line never calls window_opens
// for such a window.
tally::tally(const tally_options& opts)
    : opts_(opts), window_{opts.since, opts.until}, groups_(opts.by), peak_(peak_options_of(opts), groups_),
      named_(opts.verbose ? std::make_unique<problem_log>() : nullptr), runs_(window_, opts_.only, names_, groups_, peak_, problems),
      window_opened_(opts.since == INT64_MIN)
{
    // Runs and peak write into the one interval table; it keeps holders per interval only when
    // holders are kept per group.
    if (opts.every != EVERY_NONE) {
        every_ = std::make_unique<interval_table>(opts.every, window_);
        if (opts.holders == HOLDERS_GROUPS)
            every_->keep_holders();
        runs_.set_intervals(every_.get());
        peak_.set_intervals(every_.get());
    }
    if (opts.chart) {
        chart_ = std::make_unique<chart_table>(opts.every, window_);
        peak_.set_chart(chart_.get());
    }
    problems.named = named_.get();
    if (opts.list_runs) {
        listing_ = std::make_unique<run_listing>(!(opts.by & BY_APP), window_);
        runs_.set_listing(listing_.get());
    }
}

// Calls finish first so the runs still open are listed. ranks() drops the name index, so intern
// and find must not run after this. It needs list_runs to have been set, since listing_ is used
// unchecked.
const std::vector<listed_run>& tally::listed_runs()
{
    finish();
    listing_->sort(names_.ranks());
    return listing_->runs();
}

void tally::add_line(std::string_view text)
{
    // During a replay, lines go to the replay only: they were counted in the first pass.
    if (replay_) {
        replay_->add_line(text);
        return;
    }
    ++lines;
    if (named_)
        named_->set_line(lines, text);
    log_line l;
    // A line that does not parse but has a stamp still moves the clock and the stamp bounds. It
    // counts as unparsed only inside the window, while a line with no stamp always counts.
    if (!parse_line(text, l)) {
        civil_time c;
        if (!parse_stamp(text, c)) {
            ++problems.unparsed;
            if (named_)
                named_->current(PROBLEM_UNPARSED);
            return;
        }
        int64_t time = clock_.resolve(c);
        last_time_ = time;
        first_stamp_ = std::min(first_stamp_, time);
        last_stamp_ = std::max(last_stamp_, time);
        if (window_.contains(time)) {
            ++problems.unparsed;
            if (named_)
                named_->current(PROBLEM_UNPARSED);
        }
        return;
    }
    int64_t time = clock_.resolve(l.when);
    last_time_ = time;
    first_stamp_ = std::min(first_stamp_, time);
    last_stamp_ = std::max(last_stamp_, time);
    // The first parsed line of a file fills in the entry that begin_file pushed.
    if (!file_started_) {
        file_started_ = true;
        file_starts_.back().second = time;
    }
    bool line_in_window = window_.contains(time);
    peak_.line_begins(time, line_in_window);
    if (opts_.hosts) {
        runs_.handle(l, time, line_in_window);
        peak_.end_line(runs_.held_stops());
        return;
    }
    // Example: with since 100 and lines at 100, 100, 101, the window opens at the line stamped
    // 101, after both lines of second 100 were handled on their own.
    if (!window_opened_ && time > window_.since) {
        // What runs when the window opens counts from then: as it stands
        // after the lines of its first second, which count on their own.
        window_opened_ = true;
        peak_.window_opens(window_.since, runs_.held_stops());
    }
    runs_.handle(l, time, line_in_window);
    if (line_in_window)
        peak_.line_done(l.stamp, runs_.held_stops());
}

// The host's lines end: what is still open stays open in the peak.
void tally::end_host()
{
    // The order matters: the peak is told the host is closing before the runs end at its last
    // stamp, then that it closed. The clock and last time are reset so the next host starts
    // afresh.
    peak_.host_closing();
    runs_.finish(last_time_);
    peak_.host_closed();
    last_time_ = INT64_MIN;
    clock_.restart();
}

// Counted as a line without a stamp.
void tally::add_flawed_line(std::string_view piece, const char* note)
{
    // Flawed lines were already counted in the first pass.
    if (replay_)
        return;
    ++lines;
    ++problems.unparsed;
    if (named_) {
        named_->set_line(lines, piece, note);
        named_->current(PROBLEM_UNPARSED);
    }
}

void tally::begin_file(std::string_view path)
{
    if (replay_)
        return;
    // File starts are kept only with hosts and holders: INT64_MAX until a parsed line of the file
    // sets it.
    if (opts_.hosts && opts_.holders != HOLDERS_NONE) {
        file_starts_.emplace_back(std::string(path), INT64_MAX);
        file_started_ = false;
    }
    if (named_)
        named_->begin_file(path, lines + 1);
}

void tally::write_problems(FILE* out, bool utf8)
{
    if (named_)
        named_->write(out, utf8);
}

void tally::begin_host(std::string_view name)
{
    if (replay_) {
        replay_->end_host();
        replay_->begin_host(names_.intern(name));
        return;
    }
    // Beginning a host ends the one before, so only end_hosts or finish needs to end the last one.
    if (host_ != name_table::none)
        end_host();
    if (named_)
        named_->begin_host(name);
    host_ = names_.intern(name);
    runs_.set_host(host_);
    peak_.begin_host();
}

void tally::end_hosts()
{
    if (replay_) {
        replay_->end_host();
        return;
    }
    if (host_ != name_table::none)
        end_host();
    host_ = name_table::none;
    groups_.sort_lengths();
}

void tally::finish()
{
    // finish runs once; listed_runs, report_order and begin_replay all call it.
    if (finished_)
        return;
    finished_ = true;
    if (!opts_.hosts) {
        // The runs still open end with the last stamp read.
        peak_.line_begins(last_time_, false);
        runs_.finish(last_time_);
        if (every_)
            every_->finish(peak_.seq());
        if (chart_)
            chart_->finish();
        return;
    }
    if (host_ != name_table::none)
        end_host();
    peak_.merge();
    if (every_)
        every_->finish();
    if (chart_)
        chart_->finish();
}

std::vector<uint32_t> tally::report_order()
{
    finish();
    // The lookup indexes are no longer needed; their memory goes to the sort.
    groups_.drop_index();
    return groups_.order(names_.ranks());
}

// Name numbers of other are mapped to this table's through id, and groups_.absorb gives the
// matching group numbers for the peak and intervals. other must have interval table and listing
// wherever this one has them, since those are used unchecked.
void tally::absorb(tally& other)
{
    if (other.host_ != name_table::none)
        other.end_host();
    other.host_ = name_table::none;
    std::vector<uint32_t> id(other.names_.size());
    for (uint32_t n = 0; n < other.names_.size(); ++n)
        id[n] = names_.intern(other.names_[n]);
    std::vector<uint32_t> groups = groups_.absorb(other.groups_, id);
    lines += other.lines;
    problems.unparsed += other.problems.unparsed;
    problems.ambiguous += other.problems.ambiguous;
    problems.flagged += other.problems.flagged;
    peak_.absorb(other.peak_, groups, id);
    if (named_ && other.named_)
        named_->absorb(*other.named_);
    if (every_)
        every_->absorb(*other.every_, groups);
    if (listing_)
        listing_->absorb(*other.listing_, id);
    first_stamp_ = std::min(first_stamp_, other.first_stamp_);
    last_stamp_ = std::max(last_stamp_, other.last_stamp_);
    file_starts_.insert(file_starts_.end(), other.file_starts_.begin(), other.file_starts_.end());
}

// Targets: the overall peak when any app held it, and with per-group holders each group and
// interval cell with a nonzero peak. False means nothing to fill and no replay starts. Otherwise
// add_line and begin_host feed the replay from then on.
bool tally::begin_replay()
{
    finish();
    std::vector<holder_replay::target> targets;
    if (peak_.apps() > 0)
        targets.push_back({name_table::none, name_table::none, peak_.at_time(), &peak_.holders_to_fill()});
    if (opts_.holders == HOLDERS_GROUPS) {
        std::vector<holder_list>& lists = peak_.group_holders_to_fill();
        lists.resize(groups_.size());
        for (uint32_t g = 0; g < groups_.size(); ++g)
            if (groups_[g].peak > 0)
                targets.push_back({g, groups_[g].key.host, groups_[g].peak_at, &lists[g].runs});
        for (size_t n = 0; every_ && n < every_->size(); ++n) {
            const interval_cell& c = (*every_)[n];
            if (c.peak > 0)
                targets.push_back({c.key, groups_[c.key].key.host, c.peak_at, every_->holders_out(n)});
        }
    }
    if (targets.empty())
        return false;
    // Sorted so first_stamp can search by path.
    std::sort(file_starts_.begin(), file_starts_.end());
    replay_ = std::make_unique<holder_replay>(names_, groups_, window_, opts_.only, std::move(targets));
    return true;
}

int64_t tally::replay_until() const
{
    return replay_ ? replay_->last_second() : INT64_MIN;
}

void tally::end_replay()
{
    if (replay_)
        replay_->end_host();
    replay_.reset();
}

int64_t tally::first_stamp(const std::string& path) const
{
    // Searching for the pair of path and INT64_MIN lands on its first entry. If a path was
    // recorded twice, for example at 40 and 70, this gives 40. It gives INT64_MAX for a path never
    // recorded.
    auto it = std::lower_bound(file_starts_.begin(), file_starts_.end(), std::make_pair(path, INT64_MIN));
    return it != file_starts_.end() && it->first == path ? it->second : INT64_MAX;
}

// The interval slot of the window start, or of the first stamp when there is no start. INT64_MAX,
// INT64_MAX when there are no intervals, the window is empty, or no stamp falls before its end.
time_span tally::covered_first()
{
    if (!every_ || window_.since >= window_.until)
        return {INT64_MAX, INT64_MAX};
    if (window_.since != INT64_MIN)
        return every_->slot(window_.since);
    if (first_stamp_ == INT64_MAX || first_stamp_ >= window_.until)
        return {INT64_MAX, INT64_MAX};
    return every_->slot(first_stamp_);
}

time_span tally::covered_last()
{
    if (!every_ || window_.since >= window_.until)
        return {INT64_MIN, INT64_MIN};
    // until is the first second outside the window, so the last slot is that of until - 1. With no
    // end, the last stamp is used, but never a time before since.
    if (window_.until != INT64_MAX)
        return every_->slot(window_.until - 1);
    if (last_stamp_ == INT64_MIN)
        return {INT64_MIN, INT64_MIN};
    return every_->slot(std::max(last_stamp_, window_.since));
}

bool tally::covered(int64_t& first, int64_t& last) const
{
    if (window_.since >= window_.until)
        return false;
    // Example: no window and stamps from 50 to 90 give 50 and 90. With since 100 and the same
    // stamps, both give 100. With no stamp and no window, first stays INT64_MAX and the result is
    // false.
    first = window_.since != INT64_MIN ? window_.since : first_stamp_;
    last = window_.until != INT64_MAX ? window_.until - 1 : std::max(last_stamp_, window_.since);
    return first != INT64_MAX && last != INT64_MIN && first <= last;
}
