"""The README's first circuit runs as written: on the simulators, and on every IonQ backend
against the local IonQ emulator."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def code_of(heading):
    """The first Python block of the README's section `heading`."""
    text = README.read_text()
    section = text[text.index(heading):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def first_circuit_code():
    return code_of("## A first circuit")


def test_first_circuit_runs_on_every_backend(ionq_emulator, monkeypatch, capsys):
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
    monkeypatch.setenv("IONQ_API_URL", ionq_emulator.base_url("v0.4"))
    monkeypatch.setenv("QISKIT_IONQ_API_URL", ionq_emulator.base_url("v0.4"))
    for name in ("CIRQ_IONQ_REMOTE_HOST", "IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    code = first_circuit_code()
    call = '# asyncio.run(on_ionq("your IonQ API key"))'
    assert call in code
    run = code.replace(call, f"asyncio.run(on_ionq({ionq_emulator.api_key!r}))")
    # The hardware backend polls every 5 s by default; the emulator answers at once.
    run = run.replace("IonQHardwareBackend(api_key)", "IonQHardwareBackend(api_key, poll_interval=0.05)")
    exec(compile(run, str(README), "exec"), {})
    lines = capsys.readouterr().out.splitlines()
    # The two lines the comments describe print what the comments say.
    for printed, source in zip(lines, ["print(bell)", "print(bell.gate_count())"]):
        assert printed == code.split(source)[1].split("# ", 1)[1].split("\n")[0].strip()
    counts = dict(line.split(" ", 1) for line in lines[2:])
    assert sorted(counts) == sorted(["MockQuantumBackend", "LightningBackend", "QsimBackend", "CirqIonQBackend",
                                     "QiskitIonQBackend", "IonQHardwareBackend", "IonQQuantumBackend"])
    for backend, text in counts.items():
        got = eval(text)
        assert sum(got.values()) == 1000, backend
        if backend != "MockQuantumBackend":  # the mock draws its bit strings at random
            assert set(got) <= {"00", "11"}, backend


def test_the_shared_optuna_study_runs_as_written(tmp_path, monkeypatch):
    import optuna

    monkeypatch.chdir(tmp_path)  # the block's SQLite file lands here
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    exec(compile(code_of("## Tuning beyond one process"), str(README), "exec"), {})
    # A second worker joins the same study and adds its trials to it.
    exec(compile(code_of("## Tuning beyond one process"), str(README), "exec"), {})
    study = optuna.load_study(study_name="ansatz", storage="sqlite:///ansatz.db")
    assert len(study.trials) == 100
    assert abs(study.best_params["x"] - 0.5) < 0.2
