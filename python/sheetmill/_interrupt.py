"""Native conversions that Ctrl-C stops. Python runs signal handlers only in
the main thread, and only between bytecodes: a main thread inside a native
call that takes seconds would see Ctrl-C only at its end.

So while a conversion started from the main thread runs, the interpreter's
wakeup descriptor (which its own low-level handler writes the signal's
number into, in whatever thread the signal lands) is a pipe read by a
watcher thread: a signal cancels the conversion through its token. Back
between bytecodes, the main thread runs the Python handler; an exception
from it (KeyboardInterrupt) reaches the caller, and a handler that returns
lets the conversion start over. The conversion itself stays on the calling
thread: handing every call to another thread would cost more than
converting a small workbook does."""

from __future__ import annotations

import _thread
import os
import signal
import threading
from collections.abc import Callable
from typing import TypeVar

from . import _native

__all__ = ["interruptible"]

T = TypeVar("T")
# The signals that stop a conversion, as they stop the command; others
# (SIGCHLD, SIGWINCH, SIGUSR1) are left to their handlers.
_STOPS = frozenset((signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
# A wakeup descriptor not known (none was displaced yet), and none to be
# had (a subinterpreter).
_UNKNOWN = -2
_UNUSABLE = -3


class _Watcher:
    """The pipe and the thread that reads it, made on first use in each
    process (a child of fork() has no thread) and kept; only the main
    thread uses them."""

    def __init__(self) -> None:
        self.owner = 0
        self.write_end = -1
        # The token of the conversion running, and the wakeup descriptor
        # it displaced, which is still told of each signal.
        self.token: _native.Cancel | None = None
        self.displaced = -1
        self.busy = False

    def _serve(self, read_end: int) -> None:
        while True:
            try:
                received = os.read(read_end, 64)
            except InterruptedError:
                continue
            except OSError:
                return
            if not received:
                return
            token, displaced = self.token, self.displaced
            if token is not None and not _STOPS.isdisjoint(received):
                token.cancel()
            if displaced >= 0:
                try:
                    os.write(displaced, received)
                except OSError:
                    pass

    def ready(self) -> int:
        """The write end of the pipe, for signal.set_wakeup_fd."""
        if self.owner != os.getpid():
            if self.write_end >= 0:
                # Inherited through fork(): the parent's thread reads it.
                os.close(self.write_end)
            read_end, self.write_end = os.pipe()
            os.set_blocking(self.write_end, False)
            _thread.start_new_thread(self._serve, (read_end,))
            self.owner = os.getpid()
        return self.write_end


_WATCHER = _Watcher()


def _handlers_run() -> None:
    # Entering a Python function is where the interpreter runs pending
    # signal handlers; this call is the place for them to raise.
    pass


def interruptible(
    call: Callable[[_native.Cancel | None], T],
    cancel: _native.Cancel | None,
    restart: Callable[[], None] | None = None,
) -> T:
    """call(token): with `cancel` when given (its owner cancels it), else,
    in the main thread, with a token that SIGINT, SIGTERM or SIGHUP cancels.
    When the signal's handler raises, so does this; when it returns, the
    call starts over after restart() has dropped what it wrote, or, with no
    restart, its Cancelled error is raised. Off the main thread the call
    gets None: signals reach only the main thread's handlers."""
    if cancel is not None or threading.current_thread() is not threading.main_thread():
        return call(cancel)
    watcher = _WATCHER
    if watcher.busy:
        # A handler that converts, run while a conversion waits.
        return call(None)
    write_end = watcher.ready()
    while True:
        token = _native.Cancel()
        # Handlers run, and may raise, after any call returns: the state is
        # set and reset so that one raising anywhere leaves it as it was,
        # but for a wakeup descriptor displaced in the very instant the
        # handler raised, which is then lost.
        displaced = _UNKNOWN
        watcher.busy = True
        try:
            watcher.token = token
            try:
                displaced = signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
            except ValueError:
                # Not the main interpreter: its signals are not this one's.
                displaced = _UNUSABLE
                return call(None)
            watcher.displaced = -1 if displaced == write_end else displaced
            return call(token)
        except _native.Cancelled:
            if not token.cancelled:
                raise
        finally:
            restored = -1 if displaced == _UNKNOWN else watcher.displaced
            watcher.token = None
            watcher.displaced = -1
            watcher.busy = False
            if displaced != _UNUSABLE:
                signal.set_wakeup_fd(restored, warn_on_full_buffer=False)
        # Cancelled by a signal whose handler did not raise: converted
        # again, from the start.
        _handlers_run()
        if restart is None:
            raise _native.Cancelled("cancelled by a signal whose handler let the program go on")
        restart()
