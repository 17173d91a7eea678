"""Speed of the learning-rate schedules, side by side with torch.optim.lr_scheduler and plain Python.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_schedulers.py

For each of the six schedules that torch also has (step, exponential, cosine, cyclic, one-cycle,
plateau): 10^6 `step()` calls of ours and of a plain-Python transcription, and 10^5 `step()`
calls of torch's scheduler on a one-parameter SGD (torch is slow), per step: the same work on
every side, the scheduler's step alone. For scale, the last column adds torch's optimizer.step()
to each of its scheduler steps (a training step's share; not in any ratio). Targets: at least 20x torch's per-step time (5x for the plateau schedule) and 2x the
transcription. Then the largest |delta lr| against torch under the mappings in the docstrings,
and whether every rate equals the transcription's to the bit over the 10^6 steps.
"""

import logging
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import torch  # noqa: E402

from lumenor.ml import schedulers as S  # noqa: E402

logging.disable(logging.WARNING)
N = 10**6
N_TORCH = 10**5
log = logging.getLogger("bench.schedulers")


# ---------------------------------------------------------------------------------------------
# Plain transcriptions

class PyBase:
    def __init__(self, initial_lr, verbose=False):
        self.initial_lr, self.verbose, self.current_lr, self.step_count = float(initial_lr), bool(verbose), float(initial_lr), 0


class PyStep(PyBase):
    def __init__(self, lr, step_size, gamma=0.1):
        super().__init__(lr)
        self.step_size, self.gamma = step_size, gamma

    def step(self, epoch=None):
        if epoch is None:
            epoch = self.step_count
            self.step_count += 1
        new_lr = self.initial_lr * (self.gamma ** (epoch // self.step_size))
        if new_lr != self.current_lr and self.verbose:
            log.info(f"Epoch {epoch}: LR {self.current_lr:.6f} -> {new_lr:.6f}")
        self.current_lr = new_lr
        return self.current_lr


class PyExp(PyBase):
    def __init__(self, lr, gamma=0.95):
        super().__init__(lr)
        self.gamma = gamma

    def step(self, epoch=None):
        if epoch is None:
            epoch = self.step_count
            self.step_count += 1
        new_lr = self.initial_lr * (self.gamma ** epoch)
        if new_lr != self.current_lr and self.verbose:
            log.info(f"Epoch {epoch}: LR {self.current_lr:.6f} -> {new_lr:.6f}")
        self.current_lr = new_lr
        return self.current_lr


class PyCosine(PyBase):
    def __init__(self, lr, T_max, eta_min=0.0):
        super().__init__(lr)
        self.T_max, self.eta_min = T_max, eta_min

    def step(self, epoch=None):
        if epoch is None:
            epoch = self.step_count
            self.step_count += 1
        new_lr = self.eta_min + (self.initial_lr - self.eta_min) * (1 + math.cos(math.pi * epoch / self.T_max)) / 2
        if abs(new_lr - self.current_lr) > 1e-8 and self.verbose:
            log.info(f"Epoch {epoch}: LR {self.current_lr:.6f} -> {new_lr:.6f}")
        self.current_lr = new_lr
        return self.current_lr


class PyCyclic(PyBase):
    def __init__(self, base_lr, max_lr, step_size, mode="triangular", gamma=1.0):
        super().__init__(base_lr)
        self.base_lr, self.max_lr, self.step_size, self.mode, self.gamma = base_lr, max_lr, step_size, mode, gamma

    def step(self, iteration=None):
        if iteration is None:
            iteration = self.step_count
            self.step_count += 1
        cycle = math.floor(1 + iteration / (2 * self.step_size))
        x = abs(iteration / self.step_size - 2 * cycle + 1)
        if self.mode == "triangular":
            scale = 1.0
        elif self.mode == "triangular2":
            scale = 1 / (2 ** (cycle - 1))
        elif self.mode == "exp_range":
            scale = self.gamma ** iteration
        else:
            raise ValueError(f"Unsupported mode: {self.mode}")
        new_lr = self.base_lr + (self.max_lr - self.base_lr) * max(0, 1 - x) * scale
        if abs(new_lr - self.current_lr) > 1e-8 and self.verbose:
            log.debug(f"Iteration {iteration}: LR {self.current_lr:.6f} -> {new_lr:.6f}")
        self.current_lr = new_lr
        return self.current_lr


class PyOneCycle(PyBase):
    def __init__(self, max_lr, total_steps, pct_start=0.3, div_factor=25.0, final_div_factor=1e4):
        super().__init__(max_lr / div_factor)
        self.max_lr, self.total_steps, self.final_div_factor = max_lr, total_steps, final_div_factor
        self.step_size_up = int(total_steps * pct_start)
        self.step_size_down = total_steps - self.step_size_up

    def step(self, iteration=None):
        if iteration is None:
            iteration = self.step_count
            self.step_count += 1
        if iteration < self.step_size_up:
            new_lr = self.initial_lr + iteration / self.step_size_up * (self.max_lr - self.initial_lr)
        else:
            pct = (iteration - self.step_size_up) / self.step_size_down
            if iteration > self.total_steps:
                pct = 1.0
            new_lr = self.max_lr - pct * (self.max_lr - self.max_lr / self.final_div_factor)
        if abs(new_lr - self.current_lr) > 1e-8 and self.verbose:
            log.debug(f"Iteration {iteration}: LR {self.current_lr:.6f} -> {new_lr:.6f}")
        self.current_lr = new_lr
        return self.current_lr


class PyPlateau(PyBase):
    def __init__(self, lr, mode="min", factor=0.1, patience=10, threshold=1e-4, min_lr=1e-7):
        super().__init__(lr)
        self.mode, self.factor, self.patience, self.threshold, self.min_lr = mode, factor, patience, threshold, min_lr
        self.best_metric, self.num_bad_epochs = None, 0

    def step(self, metric):
        metric = float(metric)
        if self.best_metric is None and metric == metric:
            self.best_metric = metric
            return self.current_lr
        if self.best_metric is None:
            improved = False
        elif self.mode == "min":
            improved = metric < self.best_metric - self.threshold
        else:
            improved = metric > self.best_metric + self.threshold
        if improved:
            self.best_metric, self.num_bad_epochs = metric, 0
        else:
            self.num_bad_epochs += 1
        if self.num_bad_epochs >= self.patience:
            new_lr = max(self.min_lr, self.current_lr * self.factor)
            if new_lr != self.current_lr:
                if self.verbose:
                    log.info(f"Metric plateau detected. Reducing LR: {self.current_lr:.6f} -> {new_lr:.6f}")
                self.current_lr, self.num_bad_epochs = new_lr, 0
        return self.current_lr


# ---------------------------------------------------------------------------------------------

def metric(i):
    """A loss that improves, stalls and improves again (a plateau schedule's input)."""
    return 1.0 / (1 + (i // 37) * 0.01) + (i % 7) * 1e-5


def onecycle_torch(o, T):
    return torch.optim.lr_scheduler.OneCycleLR(o, max_lr=0.1, total_steps=T + 1,
                                              pct_start=(math.floor(T * 0.3) + 1) / (T + 1), anneal_strategy="linear",
                                              div_factor=25.0, final_div_factor=1e4 / 25.0, cycle_momentum=False)


CASES = [
    ("StepLR", lambda: S.StepLR(0.1, 30, 0.5), lambda: PyStep(0.1, 30, 0.5),
     lambda o, n: torch.optim.lr_scheduler.StepLR(o, 30, 0.5)),
    ("ExponentialLR", lambda: S.ExponentialLR(0.1, 0.9999999), lambda: PyExp(0.1, 0.9999999),
     lambda o, n: torch.optim.lr_scheduler.ExponentialLR(o, 0.9999999)),
    ("CosineAnnealingLR", lambda: S.CosineAnnealingLR(0.1, 1000, 0.001), lambda: PyCosine(0.1, 1000, 0.001),
     lambda o, n: torch.optim.lr_scheduler.CosineAnnealingLR(o, 1000, 0.001)),
    ("CyclicLR", lambda: S.CyclicLR(0.001, 0.1, 500, "triangular2"), lambda: PyCyclic(0.001, 0.1, 500, "triangular2"),
     lambda o, n: torch.optim.lr_scheduler.CyclicLR(o, 0.001, 0.1, step_size_up=500, mode="triangular2",
                                                    cycle_momentum=False)),
    ("OneCycleLR", lambda: S.OneCycleLR(0.1, N), lambda: PyOneCycle(0.1, N), onecycle_torch),
    ("ReduceLROnPlateau", lambda: S.ReduceLROnPlateau(1.0, factor=0.5, patience=5, min_lr=1e-6),
     lambda: PyPlateau(1.0, factor=0.5, patience=5, min_lr=1e-6),
     lambda o, n: torch.optim.lr_scheduler.ReduceLROnPlateau(o, factor=0.5, patience=4, threshold=1e-4,
                                                             threshold_mode="abs", min_lr=1e-6)),
]
METRICS = [metric(i) for i in range(N)]


def step_loop(st, plateau, n):
    """n calls of the step `st`, with the plateau's metrics when it takes one: the loop both
    sides are timed in."""
    if plateau:
        values = METRICS[:n]

        def run():
            for m in values:
                st(m)
    else:
        def run():
            for _ in range(n):
                st()
    return run


def run_ours(make, plateau, n=N):
    return step_loop(make().step, plateau, n)


def torch_steps(make, n, plateau):
    """n scheduler steps of torch, nothing else in the loop (as run_ours)."""
    opt = torch.optim.SGD([torch.nn.Parameter(torch.zeros(1))], lr=1.0 if plateau else 0.1)
    sched = make(opt, n)
    opt.step()  # once, before the first scheduler step, as torch expects (it warns otherwise)
    return step_loop(sched.step, plateau, n)


def torch_run(make, n, plateau):
    opt = torch.optim.SGD([torch.nn.Parameter(torch.zeros(1))], lr=1.0 if plateau else 0.1)
    sched = make(opt, n)
    rates = []
    for i in range(n):
        rates.append(opt.param_groups[0]["lr"])
        opt.step()
        if plateau:
            sched.step(METRICS[i])
        else:
            sched.step()
    return rates


def main():
    print_header(__doc__.splitlines()[0], peers=["torch"], threads=THREADS)
    print(f"{'schedule':<20}{'ours ns/step':>14}{'python ns':>12}{'torch ns':>12}{'x python':>10}{'x torch':>10}"
          f"{'torch+opt ns':>14}")
    deltas, identical = [], []
    for name, ours, py, theirs in CASES:
        plateau = name == "ReduceLROnPlateau"
        t_ours = best_of(run_ours(ours, plateau), 3) / N * 1e9
        t_py = best_of(run_ours(py, plateau), 3) / N * 1e9
        t_torch = best_of(torch_steps(theirs, N_TORCH, plateau), 1) / N_TORCH * 1e9
        t_train = best_of(lambda: torch_run(theirs, N_TORCH, plateau), 1) / N_TORCH * 1e9
        print(f"{name:<20}{t_ours:>14.1f}{t_py:>12.1f}{t_torch:>12.1f}{t_py / t_ours:>10.2f}{t_torch / t_ours:>10.1f}"
              f"{t_train:>14.1f}")
        n = N_TORCH
        if name == "OneCycleLR":
            mine = S.OneCycleLR(0.1, n - 1)
            want = torch_run(lambda o, _: onecycle_torch(o, n - 1), n, False)
        else:
            mine = ours()
            want = torch_run(theirs, n, plateau)
        got = [mine.step(METRICS[i]) for i in range(n)] if plateau else [mine.step() for _ in range(n)]
        if plateau:
            got = [1.0] + got[:-1]  # torch's rate before each step is ours after the previous one
        deltas.append((name, max(abs(a - b) for a, b in zip(got, want))))
        # the same doubles as the plain transcription, step by step
        mine, theirs = ours(), py()
        if plateau:
            same = all(mine.step(m).hex() == theirs.step(m).hex() for m in METRICS)
        else:
            same = all(mine.step().hex() == theirs.step().hex() for _ in range(N))
        identical.append((name, same))
    print()
    print(f"{'schedule':<20}{'max |delta lr| vs torch':>26}  ({N_TORCH} steps)")
    for name, d in deltas:
        print(f"{name:<20}{d:>26.3e}")
    print()
    print(f"{'schedule':<20}{'bit-identical to the transcription':>36}  ({N} steps)")
    for name, same in identical:
        print(f"{name:<20}{'yes' if same else 'NO':>36}")


if __name__ == "__main__":
    main()
