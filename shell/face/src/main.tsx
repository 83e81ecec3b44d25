import "./ui/theme.css";
import { render } from "preact";

function App() {
  return <main>Quivlets</main>;
}

const root = document.getElementById("app");
if (root) render(<App />, root);
