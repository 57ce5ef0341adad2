# What an admin writes today: pair each "startapp NAME" with the next
# "stopapp NAME" of the same pid, and add up the time per application
# (seconds of the day; runs across midnight come out wrong, as they would).
$4 == "startapp" {
    name = substr($0, index($0, "] startapp ") + 11)
    split($2, t, ":")
    open[$3, name] = t[1] * 3600 + t[2] * 60 + t[3]
    next
}
$4 == "stopapp" {
    name = substr($0, index($0, "] stopapp ") + 10)
    k = $3 SUBSEP name
    if (k in open) {
        split($2, t, ":")
        total[name] += t[1] * 3600 + t[2] * 60 + t[3] - open[k]
        runs[name]++
        delete open[k]
    }
}
END { for (a in runs) print a, runs[a], total[a] }
