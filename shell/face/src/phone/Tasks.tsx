// The Companion's browser tasks, as this computer follows them: the goal, the sites it may use,
// where the task is, how many phones watch it, and the Companion's own captions of its steps. The
// pictures go only to a watching phone; the task's approvals are the hands cards of the panel.
// Stopping a task only narrows, so a click does it.
import type { WatchTask } from "../contract.gen";
import { t, type CopyKey } from "../copy/copy";
import { has } from "../stores/node";
import { linkDown } from "../stores/link";
import { useClickCall } from "../ui/clickCall";
import { Note } from "../ui/Note";
import { captions, handovers, stopTask, takeovers, tasks } from "./store";
import { refusalFor } from "./words";
import { RowList } from "./RowList";

const STATES = new Set(["card", "running", "checkpoint", "handover", "taken_over"]);
const ENDS = new Set([
  "done",
  "declined",
  "stopped_phone",
  "stopped_laptop",
  "esc",
  "stop_everything",
  "refused",
  "timeout",
  "locked",
  "error",
]);

export function taskStateText(task: WatchTask, handover: boolean, takeover: boolean): string {
  if (task.state === "ended") {
    return task.ended_reason && ENDS.has(task.ended_reason)
      ? t(`phone.end.${task.ended_reason}` as CopyKey)
      : t("phone.task.ended");
  }
  if (takeover) return t("phone.task.taken_over");
  if (handover) return t("phone.task.handover");
  return STATES.has(task.state) ? t(`phone.task.${task.state}` as CopyKey) : t("phone.task.running");
}

function TaskRow({ task }: { task: WatchTask }) {
  const { note, busy, run } = useClickCall();
  const lines = captions.value[task.task_id] ?? [];
  return (
    <li class="card phone-task" data-task={task.task_id}>
      <p class="phone-task-goal">
        <bdi>{task.goal}</bdi>
      </p>
      <p class="dim">
        {t("phone.tasks.sites")}{" "}
        {task.allow.map((h, i) => (
          <span key={h}>
            {i > 0 && ", "}
            <bdi>{h}</bdi>
          </span>
        ))}
      </p>
      <p role="status">
        {taskStateText(task, handovers.value.has(task.task_id), takeovers.value.has(task.task_id))}
      </p>
      {task.viewers > 0 && (
        <p class="dim">
          {task.viewers === 1 ? t("phone.tasks.watched_one") : t("phone.tasks.watched", { n: task.viewers })}
        </p>
      )}
      {lines.length > 0 && (
        <ol role="list" class="phone-captions" aria-label={t("phone.tasks.captions")}>
          {lines.map((c) => (
            <li key={c.seq}>
              <bdi>{c.text}</bdi>
            </li>
          ))}
        </ol>
      )}
      {task.state !== "ended" && (
        <div class="row">
          <button
            type="button"
            class="btn"
            disabled={busy || linkDown.value}
            onClick={() =>
              void run(
                () => stopTask(task.task_id),
                refusalFor("watch.stop"),
              )
            }
          >
            {t("phone.tasks.stop")}
          </button>
        </div>
      )}
      <Note text={note} block />
    </li>
  );
}

export function Tasks() {
  if (!has("watch_live")) return null;
  const list = tasks.value;
  return (
    <section class="phone-tasks" aria-label={t("phone.tasks.title")}>
      <h3>{t("phone.tasks.title")}</h3>
      <RowList items={list} none="phone.tasks.none" cls="phone-task-list" row={(task) => <TaskRow key={task.task_id} task={task} />} />
    </section>
  );
}
