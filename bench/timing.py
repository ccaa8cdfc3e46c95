"""The benchmarks' one way of timing a call: the least wall time over several
rounds, since a busy machine only ever adds time. The collector stays on, as
in real use, so that both sides of a comparison pay for their garbage."""
import math
import time
import timeit


def best_of(call, runs, number=1, clock=time.perf_counter):
    """The best time of one call of `call`: the least, over `runs` rounds of
    `number` calls each, of a round's time divided by `number`. number=None
    takes as many calls a round as last about 0.2 s. `clock` reads the time:
    wall time, or time.process_time for the work a call does whatever else
    the machine runs meanwhile."""
    if number is None:
        number, _ = timeit.Timer(call).autorange()
    best = math.inf
    for _ in range(runs):
        start = clock()
        for _ in range(number):
            call()
        best = min(best, clock() - start)
    return best / number


def best_in_turns(calls, runs, before=None, number=1, clock=time.perf_counter):
    """best_of(call, runs, number) of each of the named calls, taking them in
    turns round by round, so that a busier moment of the machine meets every
    side alike; every other round in reverse order, so that work left behind
    by one call (garbage whose collection falls due) does not always meet the
    same next one. `before`, when given, runs untimed before each round of a
    call. number=None takes for each call as many calls a round as last
    about 0.2 s, counted once before the rounds (each side's warm-up).
    `clock` as for best_of."""
    numbers = {name: timeit.Timer(call).autorange()[0] if number is None else number
               for name, call in calls.items()}
    best = dict.fromkeys(calls, math.inf)
    for round_number in range(runs):
        order = list(calls.items())
        if round_number % 2:
            order.reverse()
        for name, call in order:
            if before is not None:
                before()
            best[name] = min(best[name], best_of(call, 1, numbers[name], clock))
    return best
