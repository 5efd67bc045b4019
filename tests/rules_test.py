#!/usr/bin/env python3
"""Fails when a source makes one of the cross-cutting decisions outside the paths that pass its one home.

Each rule of docs/internals/rules.md names what the decision looks like in the code (a pattern) and every file
that may show it: the home itself and the callers known to reach the home, each with its reason. A file that
shows the pattern without being listed goes around the rule; a listed file that no longer shows it is a stale
entry. Both fail, so that the list stays the truth.

Usage: rules_test.py SOURCE_DIR. The checker first proves itself on a small tree with a planted fault.
"""
import pathlib
import re
import sys
import tempfile

SOURCE_FOLDERS = ("common", "core", "media", "grabber", "app", "host", "safari", "tools")

# rule -> (pattern, {file: why it may show the pattern})
RULES = {
    "range verdict": (
        re.compile(r"content_range|\"Content-Range\""),
        {
            "core/net/http_headers.hpp": "ResponseMeta carries the parsed header",
            "core/net/http.cpp": "parses the header into ResponseMeta",
            "core/net/http.hpp": "declares the parser",
            "core/net/http_source.cpp": "the home: range_fault, off_range, RangeTrust",
            "core/net/ftp_proxy.cpp": "parses its proxy's head, then asks range_fault",
            "core/net/ftp_proxy.hpp": "the proxy head's field",
            "core/play/server.cpp": "writes the player's own ranged answers",
            "grabber/crawl.cpp": "reads only the total size of a file",
            "tools/jorv_fetch.cpp": "prints what it received",
        },
    ),
    "origin of a credential": (
        re.compile(r"\"(Authorization|Proxy-Authorization|Cookie)\""),
        {
            "core/net/http.cpp": "the home: add_credentials writes them, headers_for and drop_credentials strip them",
            "core/net/http_source.cpp": "the segmented engine: a login after its origin's 401, same_origin",
            "core/net/ftp_proxy.cpp": "the login of the user's own proxy, only to that proxy",
            "core/adds/wetransfer.cpp": "the service's own API token, sent through the client's redirect rule",
            "media/site_streams.cpp": "a site video's streams, planned with plan_site_streams' owner",
            "media/site_task.cpp": "the site tool's cookie, written by site::prepare as a file for its page",
            "media/site_tool.cpp": "site::prepare: the cookie only as a file for its page, secrets kept off the log",
        },
    ),
    "where a page's address and an add's headers go": (
        # In small letters "referer" is the key of the records, the relay's messages and the jorv: links.
        re.compile(r"(?-i:\"Referer\")|\breferer_for\("),
        {
            "core/net/http.cpp": "the home: base_headers writes it, headers_for and referer_for cut it per origin",
            "core/net/http_headers.hpp": "declares referer_for",
            "media/site_task.cpp": "the site tool's Referer, a secret config line the tool sends where it goes",
        },
    ),
    "what the player's tools may open": (
        re.compile(r"-protocol_whitelist"),
        {
            "core/play/remux.cpp": "the home: input_limits, a path or the player's own address, else no input",
            "media/ffmpeg.cpp": "the stream engine's joins, of its own files only",
        },
    ),
    "playlist writer": (
        re.compile(r"\"#EXT"),
        {
            "core/play/playlists.cpp": "the home: every value through common/wire.hpp",
            "media/hls.cpp": "reads playlists",
            "media/hls_tags.cpp": "reads playlists",
            "media/resolve.cpp": "reads playlists",
            "media/resolve.hpp": "tells a playlist by its first tag",
        },
    ),
    "retry loop": (
        re.compile(r"Retrying \(|\bretry::(Loop|Rule|Backoff)\b"),
        {
            "core/retry.hpp": "the home: retry::Loop, its wait, its sleep and the status it tells",
            "core/retry.cpp": "the home: the status key, made only by Wait::status",
            "core/texts.hpp": "the translation key",
            "core/engine/engine.hpp": "declares the segmented engine's back-off rule",
            "core/engine/engine_ctl.cpp": "the segmented engine's back-off rule, retry_rule",
            "core/engine/engine.cpp": "the first request runs the loop",
            "core/engine/engine_worker.cpp": "each connection runs the loop",
            "media/engine/piece_fetch.cpp": "each stream piece runs the loop with the stream engine's back-off",
        },
    ),
    "counting retries": (
        re.compile(r"(?-i:\bBudget\b)"),
        {
            "core/retry.hpp": "the home: only the loop counts failures",
            "core/retry.cpp": "the home",
        },
    ),
    "finish rule": (
        re.compile(r"\bplaced_file\("),
        {
            "core/engine/policy.cpp": "the home",
            "core/engine/policy.hpp": "the home's declaration",
            "core/manager/launch.cpp": "a start first asks it",
            "tools/jorv_get.cpp": "the getter's start asks it",
        },
    ),
    "placed once the list can be saved": (
        re.compile(r"\bprogress_stored\(|\bcan_place\(|\bfinish_stored\("),
        {
            "core/manager/run_end.hpp": "the segmented finish's question, and the one answer both finishes take",
            "core/manager/run_end.cpp": "a part is renamed into place only once the store took its checkpoint",
            "core/manager/concepts.cpp": "the answer: the store wrote what it kept",
            "media/engine.hpp": "the stream finish's question",
            "media/engine/output.cpp": "a stream's output goes into place only once the list can be saved",
            "media/media_task.hpp": "the stream finish's answer",
            "media/media_task.cpp": "the answer: the store wrote the finish's own record and what it kept",
            "media/site_run.cpp": "a site video's file goes into place only once the list can be saved",
        },
    ),
    "moving a download's data": (
        re.compile(r"platform::(move_file|place_file)\(|\bplace_file_with\("),
        {
            "core/platform.hpp": "the home's declarations",
            "core/platform.cpp": "the home: a rename, or a copy under a temporary name renamed into place",
            "core/manager/file_moves.cpp": "a move of a download's part or file, noted in the store first",
            "core/manager/run_end.cpp": "a finished part into place once its checkpoint is stored",
            "tools/jorv_get.cpp": "the getter's own finish",
        },
    ),
    "a path a download takes over": (
        re.compile(r"is already used by another file or download|RENAME_NOREPLACE|\brename_no_replace\("),
        {
            "core/manager/change_ops.cpp": "the home: Inner::claim_new_place, for a part and a finished file alike",
            "core/platform.hpp": "the declaration of the rename that never replaces",
            "core/platform.cpp": "the home of that rename, with its ways for file systems without it",
            "core/manager/file_moves.cpp": "a work folder moved by the same rename",
            "core/store/store_backup.cpp": "the list written anew never over a file put at its path",
        },
    ),
    "progress window of a start": (
        re.compile(r"\bshow_progress\b|\bopens_window\("),
        {
            "app/start_batch.hpp": "the home: one action's starts share one window, a start of its own opens its own",
            "app/start_batch.cpp": "the home: which start opens a window and where a batch's window passes",
            "app/desktop.hpp": "declares the reaction to a start, which asks the home",
            "app/reactions.cpp": "every DownloadStarted asks the home before it opens a progress window",
            "core/manager/events.hpp": "the engine's flag: a queue's start asks for no window",
        },
    ),
    "answer reader": (
        re.compile(r"\b(parse_response_head|final_head|body_framing|ChunkDecoder|BodyReader)\b"),
        {
            "core/net/http1.hpp": "the home's declarations, its bounds and its faults",
            "core/net/http1/head.cpp": "the home: the final head within its bounds",
            "core/net/http1/body.cpp": "the home: the framing, the chunked decoder, the body by its framing",
            "core/net/http_reactor.hpp": "the reactor's own connection holds its body's reader",
            "core/net/http_wire.cpp": "the reactor's own connections, with libcurl's bounds and words",
            "core/net/ftp_proxy.cpp": "FTP through an HTTP proxy",
            "core/net/pac_fetch.cpp": "the plain http fetch of a proxy script",
        },
    ),
    "a page of a grabber run": (
        re.compile(r"grabber_runs\(\)\.(state|changes)\(|GrabberRuns::(state|changes)\(|GrabberPage capped\("),
        {
            "core/views.hpp": "the home: GrabberPage::capped, the most files and bytes one answer carries",
            "core/manager/grabber_task.cpp": "the runs' readers, which cut the files to the page given",
            "app/commands/add_bodies.cpp": "grabber_state and grabber_changes answer GrabberPage::capped",
            "app/events.cpp": "a notice carries GrabberPage::capped of the files it names",
        },
    ),
    "a failure's kind": (
        # Words compared to tell a failure: the kind goes with the failure from where it was met instead. A
        # failure's words sorted into a category where its kind was not asked first on that line is the same.
        re.compile(
            r"\b(strerror|error_text)\s*\([^;{}]*\)\s*[!=]=|[!=]=\s*(?:\w+::)*(strerror|error_text)\s*\("
            r"|^(?!.*has_kind\(\)).*\bcategorize\w*\(\s*[\w.>-]*\.text\b",
            re.MULTILINE,
        ),
        {},
    ),
    "a redirect that keeps to https": (
        re.compile(r"non-https"),
        {
            "core/net/http.cpp": "the home: keeps_to_https, which strict_redirects, the updater and the "
            "site tool's install call",
        },
    ),
    "starting a process": (
        re.compile(r"\b(execv|execvp|execve|posix_spawnp?|fork)\s*\("),
        {
            "common/spawn.cpp": "the home: every child starts here",
            "app/main.cpp": "the program starting itself again into an update, replacing itself",
        },
    ),
}


def offenders(root: pathlib.Path):
    """(rule, file, 'around'|'stale') for each fault in the tree at root."""
    faults = []
    shown = {rule: set() for rule in RULES}
    for folder in SOURCE_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".c"):
                continue
            name = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for rule, (pattern, allowed) in RULES.items():
                # A header, a tag or a call in other letters is the same decision.
                if re.search(pattern.pattern, text, pattern.flags | re.IGNORECASE):
                    shown[rule].add(name)
                    if name not in allowed:
                        faults.append((rule, name, "around"))
    for rule, (_, allowed) in RULES.items():
        for name in allowed:
            if (root / name).exists() and name not in shown[rule]:
                faults.append((rule, name, "stale"))
    return faults


def prove_itself():
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "media").mkdir()
        (root / "media" / "rogue.cpp").write_text('headers.set("cookie", value);\n')
        (root / "core" / "engine").mkdir(parents=True)
        (root / "core" / "engine" / "policy.cpp").write_text("// no rule here any more\n")
        # A status of its own, and a known path that counts its failures beside the loop.
        (root / "media" / "own_retry.cpp").write_text('say("Retrying ({attempt} of {max}) in {seconds} s");\n')
        (root / "core" / "engine" / "engine_worker.cpp").write_text(
            "retry::Loop retry_;\nretry::Budget count(3, backoff);\n")
        # A kind read back from the C library's words.
        (root / "core" / "engine" / "part_file.cpp").write_text(
            "if (error == common::fs::error_text(err)) return file_error_kind(err);\n")
        # A failure's words categorized before its kind is asked.
        (root / "core" / "stats").mkdir(parents=True)
        (root / "core" / "stats" / "categories.cpp").write_text("auto by_text = categorize(failure.text, site);\n")
        (root / "core" / "stats" / "by_kind.cpp").write_text(
            "if (!failure.has_kind()) return categorize(failure.text, site);\n")
        # A redirect rule of its own beside the home.
        (root / "app" / "updater").mkdir(parents=True)
        (root / "app" / "updater" / "fetch.cpp").write_text('Failure::words("redirect to a non-https address");\n')
        found = offenders(root)
        assert ("origin of a credential", "media/rogue.cpp", "around") in found, found
        assert ("finish rule", "core/engine/policy.cpp", "stale") in found, found
        assert ("retry loop", "media/own_retry.cpp", "around") in found, found
        assert ("counting retries", "core/engine/engine_worker.cpp", "around") in found, found
        assert ("retry loop", "core/engine/engine_worker.cpp", "around") not in found, found
        assert ("a failure's kind", "core/engine/part_file.cpp", "around") in found, found
        assert ("a failure's kind", "core/stats/categories.cpp", "around") in found, found
        assert ("a failure's kind", "core/stats/by_kind.cpp", "around") not in found, found
        assert ("a redirect that keeps to https", "app/updater/fetch.cpp", "around") in found, found


def main():
    prove_itself()
    root = pathlib.Path(sys.argv[1])
    faults = offenders(root)
    for rule, name, how in faults:
        if how == "around":
            print(f"{name}: makes the decision of \"{rule}\" without being one of its known paths "
                  f"(pass its home, then list the file in tests/rules_test.py and docs/internals/rules.md)")
        else:
            print(f"{name}: listed for \"{rule}\" but no longer shows it: drop the entry")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
