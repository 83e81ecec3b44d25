import { t } from "../copy/copy";
import { chosenLane, lanes, shownLane } from "./lanes";

function priceText(p: number): string {
  return Number.isInteger(p) ? String(p) : p.toFixed(2);
}

export function LanePicker({ disabled }: { disabled: boolean }) {
  const list = lanes.value;
  if (list.length === 0) return null;
  const chosen = shownLane() ?? "";
  return (
    <label class="lane-picker">
      <select
        class="lane-select"
        aria-label={t("chat.lane")}
        value={chosen}
        disabled={disabled}
        onChange={(e) => (chosenLane.value = (e.currentTarget as HTMLSelectElement).value)}
      >
        {list.map((l) => (
          <option key={l.id} value={l.id}>
            {t("chat.lane_option", { model: l.model, price: priceText(l.price) })}
          </option>
        ))}
      </select>
    </label>
  );
}
