// The home page: a title and a short introduction.
import { T } from "../text/texts";

export function Home() {
  return (
    <section className="vx-page" data-page="home">
      <h1>{T.homeTitle}</h1>
      <p>{T.homeIntro}</p>
    </section>
  );
}
