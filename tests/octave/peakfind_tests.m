## peakfind as a user calls it from Octave.

1;
%!function sel = brute_peaks (F, t, P)
%!  ## Every element tried by its subscripts; all 3^P - 1 neighbours compared.
%!  sz = size (F);
%!  if (nargin < 3)
%!    if (numel (sz) == 2 && any (sz == 1))
%!      F = F(:); sz = [numel(F) 1]; P = 1;
%!    else
%!      P = numel (sz);
%!    endif
%!  endif
%!  if (nargin < 2)
%!    t = -Inf;
%!  endif
%!  nd = numel (sz);
%!  sel = zeros (1, 0);
%!  sub = cell (1, nd);
%!  for i = 1:numel (F)
%!    [sub{:}] = ind2sub (sz, i);
%!    s = cell2mat (sub);
%!    if (any (s(1:P) < 2 | s(1:P) > sz(1:P) - 1) || !(F(i) >= t))
%!      continue;
%!    endif
%!    ismax = true;
%!    for c = 0:3^P - 1
%!      d = mod (floor (c ./ 3 .^ (0:P-1)), 3) - 1;
%!      if (all (d == 0))
%!        continue;
%!      endif
%!      n = s;
%!      n(1:P) += d;
%!      nc = num2cell (n);
%!      if (!(F(i) > F(sub2ind (sz, nc{:}))))
%!        ismax = false;
%!        break;
%!      endif
%!    endfor
%!    if (ismax)
%!      sel(end+1) = i;
%!    endif
%!  endfor
%!endfunction

%!function g = gray_image (name)
%!  rgb = imread (file_in_loadpath (name));
%!  g = (0.2989 * double (rgb(:,:,1)) + 0.5870 * double (rgb(:,:,2)) + 0.1140 * double (rgb(:,:,3))) / 255;
%!endfunction

%!test
%! F = ones (3); F(2, 2) = 2;
%! assert (peakfind (F), 5);
%! F = ones (3); F(1, 1) = 2;
%! assert (peakfind (F), zeros (1, 0));

%!test
%! ## row and column vectors are one signal; P = 1 tells them apart
%! v = [0 1 0 2 0 3 0];
%! assert (peakfind (v), [2 4 6]);
%! assert (peakfind (v.'), [2 4 6]);
%! assert (peakfind (v, -Inf, 1), zeros (1, 0));
%! assert (peakfind (v.', -Inf, 1), [2 4 6]);
%! r = rand (1, 40);
%! assert (peakfind (r), brute_peaks (r));
%! assert (peakfind (r.'), brute_peaks (r));
%! assert (peakfind (r.', 0.5), brute_peaks (r, 0.5));

%!test
%! ## equal neighbours are not strict maxima
%! F = zeros (4); F(2, 2) = 3; F(3, 2) = 3;
%! assert (isempty (peakfind (F)));

%!test
%! ## a 3-D array: P = 2 searches every level, P omitted never the end levels
%! F = round (10 * rand (12, 9, 5));
%! assert (peakfind (F, -Inf, 2), brute_peaks (F, -Inf, 2));
%! assert (peakfind (F), brute_peaks (F));
%! assert (peakfind (F, 4), brute_peaks (F, 4));
%! assert (peakfind (F, 4, 1), brute_peaks (F, 4, 1));
%! assert (peakfind (F, -Inf, 0), find (F(:).' >= -Inf));
%! sel2 = peakfind (F, -Inf, 2);
%! sel3 = peakfind (F);
%! lev3 = floor ((sel3 - 1) / (12 * 9));
%! assert (all (lev3 >= 1 & lev3 <= 3));
%! assert (all (ismember (sel3, sel2)));

%!test
%! ## a difference-of-Gaussians octave of a real photograph
%! I = gray_image ("chelsea.png")(1:60, 1:70);
%! G = zeros (60, 70, 5);
%! for l = 1:5
%!   G(:,:,l) = gaussblur (I, 1.6 * 2 ^ ((l - 2) / 3));
%! endfor
%! D = diff (G, 1, 3);
%! sel = peakfind (D);
%! assert (sel, brute_peaks (D));
%! assert (! isempty (sel));
%! assert (peakfind (-D, 0.001), brute_peaks (-D, 0.001));

%!test
%! ## threshold, P truncation, NaN
%! F = zeros (3); F(2, 2) = 0.5;
%! assert (peakfind (F, 0.5), 5);
%! assert (peakfind (F, 0.5 + eps), zeros (1, 0));
%! assert (peakfind (F, NaN), zeros (1, 0));
%! F(2, 2) = Inf;
%! assert (peakfind (F, Inf), 5);
%! F(2, 2) = NaN;
%! assert (peakfind (F), zeros (1, 0));
%! assert (peakfind ([1 -1; 3 0], 0, 0), [1 2 4]);
%! assert (peakfind ([1 -1; 3 0], 0, -0.5), [1 2 4]);
%! F = zeros (3, 3, 2); F(2, 2, 1) = 1; F(2, 2, 2) = 2;
%! assert (peakfind (F, -Inf, 2.7), [5 14]);
%! assert (peakfind (F), zeros (1, 0));

%!test
%! ## more maxima than one level holds: the list grows, order stays increasing
%! F = zeros (3, 3, 30);
%! F(2, 2, :) = 1;
%! assert (peakfind (F, -Inf, 2), 5 + 9 * (0:29));
%! assert (peakfind (F, -Inf, 0), 1:270);

%!test
%! assert (size (peakfind (zeros (0, 3))), [1 0]);
%! assert (size (peakfind (zeros (2, 9))), [1 0]);
%! assert (size (peakfind ([])), [1 0]);
%! assert (class (peakfind (magic (4))), "double");

%!error <peakfind: At least one input argument is required.> peakfind ()
%!error <peakfind: At most three arguments are allowed.> peakfind (1, 2, 3, 4)
%!error <peakfind: Too many output arguments$> [a, b] = peakfind (magic (3))
%!error <peakfind: Input must be real matrix.> peakfind (single (magic (3)))
%!error <peakfind: Input must be real matrix.> peakfind (int8 (magic (3)))
%!error <peakfind: Input must be real matrix.> peakfind (magic (3) + 1i)
%!error <peakfind: Input must be real matrix.> peakfind (sparse (magic (3)))
%!error <peakfind: Input must be real matrix.> peakfind ("abc")
%!error <peakfind: THRESHOLD must be a real scalar.> peakfind (magic (3), [1 2])
%!error <peakfind: THRESHOLD must be a real scalar.> peakfind (magic (3), [])
%!error <peakfind: THRESHOLD must be a real scalar.> peakfind (magic (3), single (1))
%!error <peakfind: THRESHOLD must be a real scalar.> peakfind (magic (3), 1i)
%!error <peakfind: P must be a non-negative integer$> peakfind (magic (3), 0, [1 2])
%!error <peakfind: P must be a non-negative integer$> peakfind (magic (3), 0, -1)
%!error <peakfind: P must be a non-negative integer$> peakfind (magic (3), 0, NaN)
%!error <peakfind: P must be a non-negative integer$> peakfind (magic (3), 0, -1e10)
%!error <peakfind: P must not be greater than the number of dimensions$> peakfind (magic (3), 0, 3)
%!error <peakfind: P must not be greater than the number of dimensions$> peakfind (ones (3, 3, 3), 0, 4)
%!error <peakfind: P must not be greater than the number of dimensions$> peakfind (magic (3), 0, 1e10)
%!error <peakfind: P must not be greater than the number of dimensions$> peakfind (magic (3), 0, Inf)
