## stages (IMAGE, OUTDIR, REPEATS) - time each module of the extraction chain through
## Octave on the octaves of a real image, and record every call into OUTDIR so that
## bench_replay can time the same calls through the harness.
##
## The chain is the standard one (first octave -1, 3 levels per octave, sigma0 1.6,
## camera blur 0.5, contrast 0.01 on images in [0, 1], edge ratio 10). Prints one
## line per module and octave: "stage NAME OCTAVE COUNT_IN COUNT_OUT MS FILE".
function stages (image, outdir, repeats)
  I = double (imread (image)) / 255;
  if (ndims (I) == 3)
    I = 0.2989 * I(:,:,1) + 0.5870 * I(:,:,2) + 0.1140 * I(:,:,3);
  endif
  S = 3; smin = -1; sigma0 = 1.6; L = S + 2 - smin;
  base = kron (I, [1 1; 1 1]);            # first octave -1: the image doubled
  o = -1;
  prev = gaussblur (base, sqrt (max ((sigma0 * 2 ^ (smin / S)) ^ 2 - 1, 0)));
  while (min (size (prev)) >= 16)
    [M, N] = size (prev);
    G = zeros (M, N, L);
    G(:, :, 1) = prev;
    dk = sqrt (2 ^ (2 / S) - 1);
    for l = 2:L
      s = sigma0 * 2 ^ ((smin + l - 2) / S) * dk;
      G(:, :, l) = run (sprintf ("gaussblur_%d_%d", o, l), 1, @gaussblur, G(:, :, l - 1), s);
    endfor
    D = diff (G, 1, 3);
    idx = [run(sprintf ("peakfind_%d", o), 1, @peakfind, D, 0.008), ...
           run(sprintf ("peakfind_neg_%d", o), 1, @peakfind, -D, 0.008)];
    i = idx - 1;
    P = [mod(floor(i / M), N); mod(i, M); floor(i / (M * N)) + smin];
    Q = run (sprintf ("keyfit_%d", o), 1, @keyfit, P, D, smin, 0.01, 10);
    F = run (sprintf ("keyangle_%d", o), 1, @keyangle, Q, G, S, smin, sigma0);
    d = run (sprintf ("keysig_%d", o), 1, @keysig, G, F, sigma0, S, smin);
    printf ("octave %d %d %d: %d candidates, %d refined, %d oriented\n", o, M, N, numel (idx), ...
            columns (Q), columns (F));
    prev = G(1:2:end, 1:2:end, S + 1 - smin);
    o = o + 1;
  endwhile

  function out = run (tag, nout, fn, varargin)
    file = fullfile (outdir, [tag ".call"]);
    save_call (file, func2str (fn), nout, varargin{:});
    t = zeros (1, repeats);
    for r = 1:repeats
      tic; out = fn (varargin{:}); t(r) = toc;
    endfor
    n_in = columns (varargin{1});
    printf ("stage %s %s %d %d %.4f %s\n", func2str (fn), tag, n_in, columns (out), ...
            1000 * median (t), file);
  endfunction
endfunction
