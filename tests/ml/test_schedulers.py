"""Learning-rate schedules: closed forms over hundreds of steps, torch's schedulers, messages, factory."""

import abc
import logging
import math
import pickle

import pytest

from lumenor.ml import schedulers as S

LOGGER = "lumenor.ml.schedulers"
torch = pytest.importorskip("torch")


def steps(s, n):
    return [s.step() for _ in range(n)]


def torch_rates(make, n, metrics=None):
    """The rate torch's scheduler holds before each of n steps (its value at epochs 0 .. n-1)."""
    opt = torch.optim.SGD([torch.nn.Parameter(torch.zeros(1))], lr=1.0)
    sched = make(opt)
    out = []
    for i in range(n):
        out.append(opt.param_groups[0]["lr"])
        if metrics is None:
            opt.step()
            sched.step()
        else:
            sched.step(metrics[i])
    return out


# ---------------------------------------------------------------------------------------------
# Closed forms

N = 400


def cyclic_closed(base, top, ss, mode, gamma, it):
    cycle = math.floor(1 + it / (2 * ss))
    x = abs(it / ss - 2 * cycle + 1)
    scale = {"triangular": 1.0, "triangular2": 1 / 2 ** (cycle - 1), "exp_range": gamma ** it}[mode]
    return base + (top - base) * max(0.0, 1 - x) * scale


CLOSED = [
    ("step", lambda: S.StepLR(0.1, step_size=30, gamma=0.5), lambda e: 0.1 * 0.5 ** (e // 30)),
    ("exponential", lambda: S.ExponentialLR(0.2, gamma=0.99), lambda e: 0.2 * 0.99 ** e),
    ("cosine", lambda: S.CosineAnnealingLR(0.1, T_max=100, eta_min=0.001),
     lambda e: 0.001 + (0.1 - 0.001) * (1 + math.cos(math.pi * e / 100)) / 2),
    ("triangular", lambda: S.CyclicLR(0.001, 0.1, 25), lambda i: cyclic_closed(0.001, 0.1, 25, "triangular", 1.0, i)),
    ("triangular2", lambda: S.CyclicLR(0.001, 0.1, 25, mode="triangular2"),
     lambda i: cyclic_closed(0.001, 0.1, 25, "triangular2", 1.0, i)),
    ("exp_range", lambda: S.CyclicLR(0.001, 0.1, 25, mode="exp_range", gamma=0.995),
     lambda i: cyclic_closed(0.001, 0.1, 25, "exp_range", 0.995, i)),
    ("onecycle", lambda: S.OneCycleLR(0.1, total_steps=N - 1),
     lambda i: (0.004 + i / 119 * (0.1 - 0.004)) if i < 119 else 0.1 - (i - 119) / (N - 1 - 119) * (0.1 - 1e-5)),
    ("warmup", lambda: S.WarmupScheduler(0.1, 50), lambda s: 0.1 * (s + 1) / 50 if s < 50 else 0.1),
]


@pytest.mark.parametrize("name,make,closed", CLOSED, ids=[c[0] for c in CLOSED])
def test_closed_forms(name, make, closed):
    s = make()
    got = steps(s, N)
    assert got == pytest.approx([closed(i) for i in range(N)], rel=1e-12, abs=1e-15)
    assert s.step_count == N and s.get_lr() == got[-1] == s.current_lr
    # an explicit index gives the same rate and leaves the count alone
    assert s.step(123) == pytest.approx(closed(123), rel=1e-12, abs=1e-15)
    assert s.step_count == N


# ---------------------------------------------------------------------------------------------
# torch


def onecycle_torch(T, pct, div, fdiv):
    return lambda o: torch.optim.lr_scheduler.OneCycleLR(
        o, max_lr=0.1, total_steps=T + 1, pct_start=(math.floor(T * pct) + 1) / (T + 1), anneal_strategy="linear",
        div_factor=div, final_div_factor=fdiv / div, cycle_momentum=False)


TORCH = [
    ("step", lambda: S.StepLR(1.0, 7, gamma=0.5), lambda o: torch.optim.lr_scheduler.StepLR(o, 7, gamma=0.5)),
    ("exponential", lambda: S.ExponentialLR(1.0, 0.98), lambda o: torch.optim.lr_scheduler.ExponentialLR(o, 0.98)),
    ("cosine", lambda: S.CosineAnnealingLR(1.0, 50, eta_min=0.01),
     lambda o: torch.optim.lr_scheduler.CosineAnnealingLR(o, 50, eta_min=0.01)),
] + [
    (f"cyclic-{mode}", (lambda mode=mode: S.CyclicLR(0.01, 1.0, 20, mode=mode, gamma=0.997)),
     (lambda o, mode=mode: torch.optim.lr_scheduler.CyclicLR(o, 0.01, 1.0, step_size_up=20, mode=mode, gamma=0.997,
                                                            cycle_momentum=False)))
    for mode in ("triangular", "triangular2", "exp_range")
] + [
    (f"onecycle-{T}-{pct}", (lambda T=T, pct=pct, div=div, fdiv=fdiv: S.OneCycleLR(0.1, T, pct, div, fdiv)),
     onecycle_torch(T, pct, div, fdiv))
    for T, pct, div, fdiv in [(299, 0.3, 25.0, 1e4), (300, 0.29, 10.0, 100.0), (250, 0.5, 4.0, 1e3)]
]


@pytest.mark.parametrize("name,ours,theirs", TORCH, ids=[t[0] for t in TORCH])
def test_matches_torch(name, ours, theirs):
    n = 300
    if name.startswith("onecycle"):
        n = ours().total_steps + 1
    assert steps(ours(), n) == pytest.approx(torch_rates(theirs, n), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("mode,patience", [("min", 1), ("min", 3), ("max", 2)])
def test_plateau_matches_torch(mode, patience):
    import numpy as np
    rng = np.random.default_rng(patience)
    metrics = list(np.cumsum(rng.normal(0.0, 1.0, 300)) * (1 if mode == "max" else -1) * 0.01)
    ours = S.ReduceLROnPlateau(1.0, mode=mode, factor=0.5, patience=patience, threshold=1e-3, min_lr=1e-4)
    got = [1.0] + [ours.step(float(m)) for m in metrics[:-1]]
    want = torch_rates(lambda o: torch.optim.lr_scheduler.ReduceLROnPlateau(
        o, mode=mode, factor=0.5, patience=patience - 1, threshold=1e-3, threshold_mode="abs", min_lr=1e-4),
        len(metrics), metrics)
    assert got == pytest.approx(want, rel=1e-12)
    assert min(got) < 1.0


# ---------------------------------------------------------------------------------------------
# Worked values and edges


def test_worked_tables():
    oc = S.OneCycleLR(0.1, total_steps=100)
    assert oc.get_lr() == 0.004 and (oc.step_size_up, oc.step_size_down) == (30, 70)
    assert [oc.step(i) for i in (0, 15, 30, 65, 100)] == pytest.approx([0.004, 0.052, 0.1, 0.050005, 1e-05])
    c = S.CyclicLR(0.001, 0.1, step_size=4, mode="triangular2")
    assert [round(c.step(i), 6) for i in (0, 2, 4, 8, 12, 20)] == [0.001, 0.0505, 0.1, 0.001, 0.0505, 0.02575]
    cos = S.CosineAnnealingLR(0.1, T_max=100)
    got = steps(cos, 201)
    assert (got[0], round(got[100], 12), got[200]) == (0.1, 0.0, pytest.approx(0.1))
    assert S.ExponentialLR(0.1).step(10) == pytest.approx(0.1 * 0.95 ** 10)
    assert S.StepLR(0.1, step_size=30, gamma=0.5).step(-1) == 0.2
    assert S.CyclicLR(0.001, 0.1, 4, mode="triangular2").step(-4) > 0.1


def test_onecycle_holds_the_final_rate_past_the_end():
    oc = S.OneCycleLR(0.1, total_steps=100)
    final = oc.step(100)
    assert final == pytest.approx(1e-5)
    assert [oc.step(i) for i in (101, 170, 10**6)] == [final] * 3
    assert S.OneCycleLR(0.1, 100, pct_start=0.29).step_size_up == 28
    with pytest.raises(ZeroDivisionError):
        S.OneCycleLR(0.1, 100, pct_start=1.0).step(100)
    assert S.OneCycleLR(0.1, 3, pct_start=0.2).step() == 0.1  # no rising phase


def test_plateau_rules():
    p = S.ReduceLROnPlateau(1.0, patience=2)
    assert [p.step(1.0) for _ in range(3)] == [1.0, 1.0, 0.1] and p.num_bad_epochs == 0
    q = S.ReduceLROnPlateau(1.0, patience=100)
    q.step(1.0)
    q.step(0.99995)
    assert q.best_metric == 1.0 and q.num_bad_epochs == 1
    q.step(0.99989)
    assert q.best_metric == 0.99989 and q.num_bad_epochs == 0
    z = S.ReduceLROnPlateau(1.0, patience=0, factor=0.5, min_lr=0.1)
    assert [z.step(v) for v in (5, 4, 3, 2, 1, 0)] == [1.0, 0.5, 0.25, 0.125, 0.1, 0.1]
    z.step(10), z.step(10)
    assert (z.current_lr, z.num_bad_epochs) == (0.1, 2)
    low = S.ReduceLROnPlateau(1e-9, patience=1, min_lr=1e-7)
    low.step(1.0)
    assert low.step(1.0) == 1e-7


def test_plateau_nan_is_never_the_best():
    p = S.ReduceLROnPlateau(1.0, patience=3)
    assert p.step(float("nan")) == 1.0
    assert p.best_metric is None and p.num_bad_epochs == 1
    losses = [1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4]
    assert [p.step(v) for v in losses] == [1.0] * len(losses)
    assert p.best_metric == 0.4
    p.step(float("nan"))
    assert p.best_metric == 0.4 and p.num_bad_epochs == 1


def test_warmup_with_a_base_scheduler():
    w = S.WarmupScheduler(0.1, 10)
    assert w.get_lr() == 0.0
    assert [w.step(i) for i in (0, 4, 9, 10)] == pytest.approx([0.01, 0.05, 0.1, 0.1])
    base = S.StepLR(0.1, 2)
    wb = S.WarmupScheduler(0.1, 3, base_scheduler=base)
    got = steps(wb, 8)
    assert got[3:] == pytest.approx([0.1, 0.1, 0.01, 0.01, 0.001])
    assert S.WarmupScheduler(0.1, 0, S.ExponentialLR(0.5, 0.5)).step() == 0.5
    plateau = S.ReduceLROnPlateau(0.3)
    S.WarmupScheduler(0.1, 2, plateau).step(7)
    assert plateau.best_metric == 5.0


def test_a_warmup_chain_that_leads_back_to_itself_raises_recursion_error():
    a, b = S.WarmupScheduler(0.1, 0), S.WarmupScheduler(0.2, 0)
    a.base_scheduler, b.base_scheduler = b, a
    with pytest.raises(RecursionError):
        a.step()
    a.base_scheduler = None
    assert a.step() == 0.1 and b.step() == 0.1  # the interpreter is fine afterwards


@pytest.mark.parametrize("make,exc", [
    (lambda: S.StepLR(0.1, 0).step(), ZeroDivisionError),
    (lambda: S.CosineAnnealingLR(0.1, 0).step(), ZeroDivisionError),
    (lambda: S.CyclicLR(0.1, 1.0, 0).step(), ZeroDivisionError),
    (lambda: S.WarmupScheduler(0.1, 0).step(-1), ZeroDivisionError),
    (lambda: S.ExponentialLR(0.1, 10.0).step(10**4), OverflowError),
    (lambda: S.StepLR(0.1, -1).step(-2**63), OverflowError),
    (lambda: S.OneCycleLR(0.1, 10, float("nan")), ValueError),
])
def test_arithmetic_faults_keep_the_rate(make, exc):
    with pytest.raises(exc):
        make()


def test_failed_step_keeps_rate_and_consumes_the_index():
    s = S.StepLR(0.1, 0)
    with pytest.raises(ZeroDivisionError):
        s.step()
    assert s.current_lr == 0.1 and s.step_count == 1
    c = S.CyclicLR(0.001, 0.1, 4, mode="Triangular")
    with pytest.raises(ValueError, match="^Unsupported mode: Triangular$"):
        c.step()
    assert (c.step_count, c.current_lr) == (1, 0.001)


@pytest.mark.parametrize("make", [lambda: S.ExponentialLR(0.1, 0.999), lambda: S.StepLR(0.1, 1, 0.999),
                                  lambda: S.OneCycleLR(0.1, 1000), lambda: S.ReduceLROnPlateau(1.0, patience=0)])
def test_values_handed_out_never_change(make):
    # the step loop reuses the rate and counter objects that nothing else refers to; anything
    # a caller got hold of keeps its value
    s = make()
    plateau = isinstance(s, S.ReduceLROnPlateau)
    call = (lambda i: s.step(1.0 / (i + 1))) if plateau else (lambda i: s.step())
    for i in range(400):
        call(i)
    held = [s.initial_lr, s.get_lr()] + [call(400 + i) for i in range(3)]
    texts = [x.hex() for x in held]
    count = s.step_count
    for i in range(300):
        call(403 + i)
    assert [x.hex() for x in held] == texts and count == (0 if plateau else 403)
    assert len(set(texts[2:])) == 3 or plateau
    s.reset()
    for i in range(300):
        call(i)
    assert s.initial_lr.hex() == texts[0]
    assert s.step_count == (0 if plateau else 300)


def test_fields_are_read_afresh_and_reset():
    s = S.StepLR(0.1, 10)
    steps(s, 5)
    s.gamma, s.step_size = 0.5, 2
    assert s.step() == 0.1 * 0.5 ** 2
    s.reset()
    assert (s.current_lr, s.step_count, s.gamma, s.step_size) == (0.1, 0, 0.5, 2)
    c = S.CyclicLR(0.001, 0.1, 4)
    c.base_lr = 0.05
    assert c.step() == 0.05
    c.reset()
    assert c.current_lr == 0.001
    s.custom = "kept"  # instances still take attributes of the caller's own
    assert s.custom == "kept"
    copy = pickle.loads(pickle.dumps(s))
    assert (copy.custom, copy.gamma, copy.step_count, copy.step()) == ("kept", 0.5, 0, 0.1)


def test_abstract_base_and_python_subclasses():
    assert isinstance(S.LRScheduler, abc.ABCMeta)
    with pytest.raises(TypeError, match="abstract"):
        S.LRScheduler(0.1)

    class Halving(S.LRScheduler):
        def step(self, epoch=None):
            self.current_lr = self.initial_lr / 2 ** self.step_count
            self.step_count += 1
            return self.current_lr

    h = Halving(1.0, verbose=1)
    assert (h.verbose, h.step(), h.step(), h.get_lr()) == (True, 1.0, 0.5, 0.5)
    h.reset()
    assert h.get_lr() == 1.0

    class Slow(S.StepLR):
        @property
        def gamma(self):
            return 0.5

        @gamma.setter
        def gamma(self, value):
            pass

    assert Slow(1.0, 1).step(2) == 0.25


def test_logging(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    s = S.StepLR(0.1, 30, verbose=True)
    assert caplog.messages[-1] == "Initialized StepLR: initial_lr=0.1, step_size=30, gamma=0.1"
    steps(s, 31)
    assert caplog.messages[1:] == ["Epoch 30: LR 0.100000 -> 0.010000"]
    caplog.clear()
    S.CosineAnnealingLR(0.1, 100)
    S.CyclicLR(1e-5, 0.1, 4, mode="anything")
    S.OneCycleLR(0.1, 100)
    S.ReduceLROnPlateau(0.1, mode="max", patience=3)
    S.WarmupScheduler(0.1, 10)
    S.ExponentialLR(2.5e-7)
    assert caplog.messages == [
        "Initialized CosineAnnealingLR: initial_lr=0.1, T_max=100, eta_min=0.0",
        "Initialized CyclicLR: base_lr=1e-05, max_lr=0.1, step_size=4, mode=anything",
        "Initialized OneCycleLR: max_lr=0.1, total_steps=100, pct_start=0.3",
        "Initialized ReduceLROnPlateau: initial_lr=0.1, mode=max, factor=0.1, patience=3",
        "Initialized WarmupScheduler: target_lr=0.1, warmup_steps=10",
        "Initialized ExponentialLR: initial_lr=2.5e-07, gamma=0.95",
    ]
    caplog.clear()
    c = S.CyclicLR(0.001, 0.1, 4, verbose=True)
    c.step(), c.step()
    assert [(r.levelno, r.getMessage()) for r in caplog.records][1:] == [
        (logging.DEBUG, "Iteration 1: LR 0.001000 -> 0.025750")]
    caplog.clear()
    p = S.ReduceLROnPlateau(1.0, patience=1, verbose=True)
    p.step(1.0), p.step(1.0)
    assert caplog.messages[-1] == "Metric plateau detected. Reducing LR: 1.000000 -> 0.100000"
    caplog.clear()
    cos = S.CosineAnnealingLR(0.1, 10**9, verbose=True)
    cos.step(), cos.step()
    w = S.WarmupScheduler(0.1, 2, verbose=True)
    w.step(), w.step()
    assert [m for m in caplog.messages if m.startswith(("Epoch", "Step"))] == [
        "Step 0: LR 0.000000 -> 0.050000", "Step 1: LR 0.050000 -> 0.100000"]  # cosine moved by < 1e-8


def test_mode_and_argument_errors():
    with pytest.raises(ValueError, match="^mode must be 'min' or 'max', got MIN$"):
        S.ReduceLROnPlateau(0.1, mode="MIN")
    with pytest.raises(TypeError, match="Argument 'step_size' has incorrect type"):
        S.StepLR(0.1, "3")
    with pytest.raises(TypeError, match="Argument 'mode' has incorrect type"):
        S.CyclicLR(0.1, 1.0, 2, mode=1)
    with pytest.raises(TypeError):
        S.StepLR("0.1", 3)
    assert S.StepLR(1, 2.9).step_size == 2
    assert S.StepLR(0.1, 3).step(4.7) == S.StepLR(0.1, 3).step(4)


def test_create_scheduler():
    c = S.create_scheduler("cyclic", 0.001, base_lr=0.5, max_lr=0.1, step_size=500)
    assert type(c) is S.CyclicLR and c.base_lr == 0.001
    s = S.create_scheduler("step", 1, step_size=3)
    assert type(s) is S.StepLR and s.initial_lr == 1.0 and type(s.initial_lr) is float
    assert S.create_scheduler("onecycle", 0.2, total_steps=10).max_lr == 0.2
    assert S.create_scheduler("warmup", 0.2, warmup_steps=10).target_lr == 0.2
    assert S.create_scheduler("plateau", 0.2).initial_lr == 0.2
    names = "['step', 'exponential', 'cosine', 'cyclic', 'onecycle', 'plateau', 'warmup']"
    for bad in ("Step", "", "step "):
        with pytest.raises(ValueError) as info:
            S.create_scheduler(bad, 0.1)
        assert str(info.value) == f"Unsupported scheduler type: {bad}. Supported: {names}"
    with pytest.raises(TypeError):
        S.create_scheduler("step", 0.1)  # step_size missing
    with pytest.raises(TypeError):
        S.create_scheduler("exponential", 0.1, initial_lr=0.2)
