# The worker of the text-tools sample plugin: JSON lines on stdin, one reply
# line per job on stdout. "count" answers the characters, words and lines of
# the job's "text"; "shutdown" ends the worker. Standard library only.
import json
import sys


def count(text):
    return {"chars": len(text), "words": len(text.split()), "lines": len(text.splitlines())}


def main():
    for line in sys.stdin:
        try:
            job = json.loads(line)
        except ValueError:
            continue
        if not isinstance(job, dict):
            continue
        cmd = job.get("cmd")
        if cmd == "shutdown":
            return
        if cmd == "init":
            continue
        if cmd != "count":
            reply = {"status": "error", "message": "未知命令：%s" % cmd}
        else:
            text = job.get("text")
            if not isinstance(text, str):
                text = ""
            stats = count(text)
            summary = "%d 字符，%d 词，%d 行" % (stats["chars"], stats["words"], stats["lines"])
            reply = {"output": {"stats": stats, "summary": summary}}
        sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
