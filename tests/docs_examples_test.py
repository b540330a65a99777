#!/usr/bin/env python3
"""The examples in the docs that show what a tool prints, run and compared with
what the tool prints now, so that they cannot drift.

Usage: docs_examples_test.py --source DIR --tool NAME=PATH... [--list] [FILE...]

An example is a fenced block after a line `<!-- checked -->`. Its lines that
start with "$ " are commands; the lines after each are what it prints: its
standard output, then its standard error. In them `<ms>` stands for a time,
`<n>` for a count, `<time>` for a wall-clock time stamp and a line `...` for
any number of lines; everything else must be as printed. A command is one of
the tools (as `build/NAME` or `NAME`), run from the build directory without a
shell; `echo $?` prints the last exit status; a trailing `&` runs it in the
background until the block ends, once it is ready. A path under /tmp/ is a file
in the example's own temporary directory, shown as /tmp/ again in the output.

FILEs default to README.md, CONTRIBUTING.md and docs/*.md under --source.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MARKER = "<!-- checked -->"
COMMAND_S = 120  # a foreground command; line-scan's slowest hit is well within it
READY_S = 30  # for a background tool to say it serves
END_S = 10  # for a background tool to end after SIGTERM
# The project's tools; a block that needs one this build lacks is skipped.
KNOWN_TOOLS = {"panel-host", "panelctl", "modbus-sim", "line-scan", "line-tap"}

# What a background tool prints once it serves: the simulator its "ready",
# panel-host its first status line, which comes after its state file is complete.
READY_LINES = {
    "modbus-sim": re.compile(r"^ready$"),
    "panel-host": re.compile(r"^status: "),
}
# panel-host's start-up line naming its IPC objects, removed here only when
# the host had to be killed and could not remove them itself.
IPC_LINE = re.compile(r"LB area shm (\d+), LW area shm (\d+), semaphore set (\d+)")

PLACEHOLDERS = {
    "<ms>": r"-?\d+(?:\.\d+)?",
    "<n>": r"\d+",
    "<time>": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:[+-]\d\d:\d\d|Z)?",
}
PLACEHOLDER = re.compile(r"( *)(" + "|".join(re.escape(p) for p in PLACEHOLDERS) + ")")
TMP_PATH = re.compile(r"(?<![\w/.])/tmp/")


class ExampleError(Exception):
    pass


class ToolMissing(Exception):
    pass


class Example:
    def __init__(self, path, line, lines):
        self.path = path
        self.line = line  # of the opening fence, 1-based
        self.lines = lines

    def where(self):
        return f"{self.path}:{self.line}"


def find_examples(path):
    """The checked blocks of one Markdown file."""
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    examples = []
    k = 0
    while k < len(text):
        if text[k].strip() != MARKER:
            k += 1
            continue
        fence_at = k + 1
        if fence_at >= len(text) or not text[fence_at].lstrip().startswith("```"):
            raise ExampleError(f"{path}:{k + 1}: {MARKER} is not followed by a fenced block")
        indent = len(text[fence_at]) - len(text[fence_at].lstrip())
        end = fence_at + 1
        while end < len(text) and not text[end].lstrip().startswith("```"):
            end += 1
        if end >= len(text):
            raise ExampleError(f"{path}:{fence_at + 1}: the checked block is not closed")
        body = [line[indent:] for line in text[fence_at + 1 : end]]
        if not body or not body[0].startswith("$ "):
            raise ExampleError(f"{path}:{fence_at + 1}: a checked block begins with a '$ ' command")
        examples.append(Example(path, fence_at + 1, body))
        k = end + 1
    return examples


def steps_of(example):
    """[(command, expected lines)] of a block."""
    steps = []
    for line in example.lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return steps


def line_pattern(expected):
    """A regex for one expected line; spaces before a placeholder may vary,
    as the tools right-align their numbers."""
    out = []
    at = 0
    for m in PLACEHOLDER.finditer(expected):
        out.append(re.escape(expected[at : m.start()]))
        out.append(" *" if m.group(1) else "")
        out.append(PLACEHOLDERS[m.group(2)])
        at = m.end()
    out.append(re.escape(expected[at:]))
    return re.compile("".join(out))


def matches(expected, actual):
    """Whether actual lines are the expected ones, a line "..." standing for
    any number of lines."""
    patterns = [None if e.strip() == "..." else line_pattern(e) for e in expected]
    memo = {}

    def match(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(patterns):
            result = j == len(actual)
        elif patterns[i] is None:
            result = any(match(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            result = j < len(actual) and bool(patterns[i].fullmatch(actual[j])) and match(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return match(0, 0)


def remove_ipc_named_in(output):
    """Removes the areas and semaphore set a killed panel-host named at start."""
    if isinstance(output, bytes):
        output = output.decode(errors="replace")
    m = IPC_LINE.search(output)
    if m:
        for flag, ident in (("-m", m.group(1)), ("-m", m.group(2)), ("-s", m.group(3))):
            subprocess.run(["ipcrm", flag, ident], stderr=subprocess.DEVNULL, check=False)


class Background:
    """A tool run in the background, its output read by a thread so that it
    never blocks, ended by its pid."""

    def __init__(self, name, argv, env, cwd):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for_line(self, pattern, deadline):
        """True once a line matches, false when the deadline (time.monotonic())
        passes or the tool ends first."""
        with self.cond:
            seen = 0
            while True:
                while seen < len(self.lines):
                    if pattern.search(self.lines[seen]):
                        return True
                    seen += 1
                if self.proc.poll() is not None and not self.reader.is_alive():
                    return False
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.5))

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def end(self):
        """Ends it by its pid; a problem in one line, or None."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=END_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            remove_ipc_named_in(self.output())
            return f"{self.name} did not end within {END_S} s of SIGTERM and was killed"
        self.reader.join(timeout=END_S)
        if status != 0:
            return f"{self.name} ended with status {status}"
        return None



class Runner:
    def __init__(self, tools, cwd):
        self.tools = tools
        self.cwd = cwd

    def tool_argv(self, words, private):
        name = words[0][len("build/"):] if words[0].startswith("build/") else words[0]
        if name not in self.tools and name in KNOWN_TOOLS:
            raise ToolMissing(f"{name} is not built here")
        if name not in self.tools:
            raise ExampleError(f"'{words[0]}' is not one of the tools ({', '.join(sorted(self.tools))})")
        return name, [self.tools[name]] + [TMP_PATH.sub(private + "/", w) for w in words[1:]]

    def run(self, example):
        """None when the block is what the tools print, else what differs."""
        private = tempfile.mkdtemp(prefix="docs-example-")
        runtime = os.path.join(private, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        background = []
        problems = []
        try:
            status = None
            for command, expected in steps_of(example):
                words = shlex.split(command)
                if words == ["echo", "$?"]:
                    actual = [] if status is None else [str(status)]
                elif words[-1] == "&":
                    name, argv = self.tool_argv(words[:-1], private)
                    job = Background(name, argv, env, self.cwd)
                    background.append(job)
                    if not job.wait_for_line(READY_LINES[name], time.monotonic() + READY_S):
                        return f"$ {command}\n  was not ready within {READY_S} s:\n{job.output()}"
                    continue
                else:
                    _, argv = self.tool_argv(words, private)
                    try:
                        done = subprocess.run(
                            argv, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, errors="replace", timeout=COMMAND_S)
                    except subprocess.TimeoutExpired as e:
                        # Killed: a host could not remove its IPC objects itself.
                        remove_ipc_named_in(e.stdout or "")
                        return f"$ {command}\n  did not end within {COMMAND_S} s"
                    status = done.returncode if done.returncode >= 0 else 128 - done.returncode
                    text = (done.stdout + done.stderr).replace(private + "/", "/tmp/")
                    actual = text.split("\n")
                    if actual and actual[-1] == "":
                        actual.pop()
                if not matches(expected, actual):
                    return ("$ " + command + "\n--- the docs show:\n" + "\n".join(expected) +
                            "\n--- it prints now:\n" + "\n".join(actual))
        finally:
            for job in reversed(background):
                problem = job.end()
                if problem:
                    problems.append(problem)
            shutil.rmtree(private, ignore_errors=True)
        return "\n".join(problems) if problems else None


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--build", default=os.getcwd(), help="where the commands run")
    parser.add_argument("--tool", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("--list", action="store_true", help="list the examples, run nothing")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    tools = dict(t.split("=", 1) for t in args.tool)
    files = args.files or (
        [os.path.join(args.source, "README.md"), os.path.join(args.source, "CONTRIBUTING.md")] +
        sorted(glob.glob(os.path.join(args.source, "docs", "*.md"))))
    runner = Runner(tools, args.build)
    failed = 0
    checked = 0
    try:
        examples = [e for f in files for e in find_examples(f)]
    except (OSError, ExampleError) as e:
        print(f"docs_examples: {e}", file=sys.stderr)
        return 1
    if not examples:
        print(f"docs_examples: no {MARKER} block in {', '.join(files)}", file=sys.stderr)
        return 1
    for example in examples:
        where = os.path.relpath(example.where(), args.source)
        if args.list:
            print(where)
            continue
        try:
            difference = runner.run(example)
        except ToolMissing as e:
            print(f"skip {where}: {e}", flush=True)
            continue
        except ExampleError as e:
            difference = str(e)
        checked += 1
        if difference:
            failed += 1
            print(f"FAIL {where}\n{difference}\n", flush=True)
        else:
            print(f"ok   {where}", flush=True)
    if args.list:
        return 0
    if failed:
        print(f"docs_examples: {failed} of {checked} examples differ from what the tools print")
        return 1
    print(f"docs_examples: {checked} examples are what the tools print")
    return 0


if __name__ == "__main__":
    sys.exit(main())
