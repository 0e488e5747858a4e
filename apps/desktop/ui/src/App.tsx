import { HashRouter, Route, Routes } from "react-router-dom";
import { StartPage } from "./pages/StartPage";

export function App() {
  return (
    <HashRouter>
      <Routes>
        <Route path="*" element={<StartPage />} />
      </Routes>
    </HashRouter>
  );
}
