"""How the benchmarks time. The sides of a comparison run in one process, in
turns round by round (every other round in reverse order) and with the same
warm-up, so that a busier moment of the machine meets every side alike. A
side's time in a round is a batch of calls divided by their number: one call,
or as many as last about ROUND_SECONDS (calls_per_round). The rounds are read
in one of two ways: each side's least time (best_of, best_in_turns), since a
busy machine only ever adds time; or, where the two least times may come from
different moments, the median over the rounds of the ratio of the two sides'
times in the same round (round_ratios, median_ratio), the times printed being
the sides' medians (median_times). The clock is wall time (time.perf_counter)
unless a benchmark passes another, such as time.process_time for a side's own
work whatever else the machine runs.

The cyclic collector stays on, as in real use; after_collection, given as the
`before` of times_in_turns, collects before every call, so that each side
pays for its own garbage and not for a collection the other side brought
due. timed times one call with its result still held; time_inside adds up
the time spent inside a function that someone else calls."""
import gc
import math
import statistics
import time

ROUND_SECONDS = 0.2


class Inside:
    """What the calls of a function wrapped by time_inside took: the seconds
    spent inside them, and how many there were."""

    def __init__(self):
        self.seconds, self.calls = 0.0, 0


def timed(call, clock=time.perf_counter):
    """(seconds, result) of one call of `call`. The result is still held when
    the clock is read the second time, so its teardown is not timed.
    `clock` as for best_of."""
    start = clock()
    result = call()
    return clock() - start, result


def time_inside(function, clock=time.perf_counter):
    """(wrapped, inside): `wrapped` calls `function`, adding the time spent
    inside it to inside.seconds and counting the call in inside.calls, so
    that what a caller costs around the function is the caller's time less
    inside.seconds. Calling and leaving `wrapped` fall outside the readings
    of the clock, as calling and leaving a function that read the clock
    itself would."""
    inside = Inside()

    def wrapped(*args, **kwargs):
        start = clock()
        result = function(*args, **kwargs)
        inside.seconds += clock() - start
        inside.calls += 1
        return result

    return wrapped, inside


def calls_per_round(call, seconds=ROUND_SECONDS):
    """How many calls of `call` last about `seconds` of wall time: batches of
    1, 2, 5, 10, 20, 50, ... calls, until one lasts `seconds` or more; that
    batch's size. The batches are the call's warm-up."""
    scale = 1
    while True:
        for multiple in (1, 2, 5):
            number = multiple * scale
            if best_of(call, 1, number) * number >= seconds:
                return number
        scale *= 10


def best_of(call, runs, number=1, clock=time.perf_counter):
    """The best time of one call of `call`: the least, over `runs` rounds of
    `number` calls each, of a round's time divided by `number`. number=None
    takes calls_per_round(call) calls a round. `clock` reads the time: wall
    time, or time.process_time for the work a call does whatever else the
    machine runs meanwhile."""
    if number is None:
        number = calls_per_round(call)
    best = math.inf
    for _ in range(runs):
        start = clock()
        for _ in range(number):
            call()
        best = min(best, clock() - start)
    return best / number


def times_in_turns(calls, runs, before=None, number=1, clock=time.perf_counter, warm_ups=0):
    """The time of one call of each of the named calls in each of `runs`
    rounds, {name: [seconds of round 1, ...]}, a round's time divided by its
    `number` calls. The calls take turns round by round, so that a busier
    moment of the machine meets every side alike; every other round in
    reverse order, so that work left behind by one call (garbage whose
    collection falls due) does not always meet the same next one. Every side
    has the same warm-up: `warm_ups` untimed rounds taken the same way first,
    and with number=None the batches that size its rounds to
    calls_per_round(call), counted once before the rounds. `before`, when
    given, runs untimed before each round of a call: one callable for every
    call, or a dict of one for each name. `clock` as for best_of."""
    numbers = {name: calls_per_round(call) if number is None else number for name, call in calls.items()}
    befores = before if isinstance(before, dict) else dict.fromkeys(calls, before)
    times = {name: [] for name in calls}
    for round_number in range(warm_ups + runs):
        order = list(calls.items())
        if round_number % 2:
            order.reverse()
        for name, call in order:
            if befores[name] is not None:
                befores[name]()
            seconds = best_of(call, 1, numbers[name], clock)
            if round_number >= warm_ups:
                times[name].append(seconds)
    return times


def best_in_turns(calls, runs, before=None, number=1, clock=time.perf_counter, warm_ups=0):
    """The best time of one call of each of the named calls, {name: seconds}:
    the least over the rounds of times_in_turns, which takes the same
    arguments."""
    return {name: min(seconds) for name, seconds in
            times_in_turns(calls, runs, before, number, clock, warm_ups).items()}


def round_ratios(times, name, against):
    """The ratio of `name`'s time to `against`'s in each round of a
    times_in_turns result: the two ran back to back, on the machine in the
    same state."""
    return [mine / theirs for mine, theirs in zip(times[name], times[against])]


def median_times(times):
    """Each side's median time over the rounds of a times_in_turns result,
    {name: seconds}."""
    return {name: statistics.median(seconds) for name, seconds in times.items()}


def median_ratio(times, name, against):
    """The median over the rounds of round_ratios: a load that comes and goes
    over minutes meets both sides of a round alike, where the least time of
    each side may come from two different moments."""
    return statistics.median(round_ratios(times, name, against))


def after_collection(before=None):
    """A `before` for times_in_turns that runs `before` (when given), then
    collects all garbage, so that the timed call starts from a collected
    heap. A full collection walks every object of the process, torch's or
    Gurobi's included: 0.1-0.3 s, and it falls due every few calls,
    whichever call is running then, so a side timed alone pays for what the
    other side, or its own untimed set-up, left over. Starting every call
    from a collected heap, each side pays for its own garbage, the
    collections it alone brings about included."""
    def before_then_collect():
        if before is not None:
            before()
        gc.collect()
    return before_then_collect
