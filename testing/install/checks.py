"""The tally the install checks share: a failed check is printed as it happens and counted, and the
end of a run says how many failed or what held."""

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def verdict(held):
    """The exit code of a run: 1 after any failed check, else 0 with `held` said."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(held)
    return 0
