## gaussblur as a user calls it from Octave.

1;
%!function J = direct_blur (I, s)
%!  ## The 2-D sum with clamped indices, written independently of the module.
%!  W = ceil (4 * s);
%!  g = exp (-((-W:W) .^ 2) / (2 * s ^ 2));
%!  g = g / sum (g);
%!  [M, N] = size (I);
%!  J = zeros (M, N);
%!  for r = 1:M
%!    for c = 1:N
%!      rr = min (max (r + (-W:W), 1), M);
%!      cc = min (max (c + (-W:W), 1), N);
%!      J(r, c) = g * I(rr, cc) * g.';
%!    endfor
%!  endfor
%!endfunction

%!function g = rgb2gray_local (rgb)
%!  g = 0.2989 * double (rgb(:,:,1)) + 0.5870 * double (rgb(:,:,2)) + 0.1140 * double (rgb(:,:,3));
%!endfunction

%!test
%! J = gaussblur (magic (5), 1);
%! assert (size (J), [5 5]);
%! assert (J, direct_blur (magic (5), 1), 1e-12);

%!test
%! I = rand (23, 17);
%! for s = [0.02 0.5 1.6 3 7.5]
%!   assert (gaussblur (I, s), direct_blur (I, s), 1e-12);
%! endfor

%!test
%! ## a real photograph, smoothed like a scale-space level
%! I = double (rgb2gray_local (imread (file_in_loadpath ("chelsea.png")))) / 255;
%! I = I(1:60, 1:80);
%! assert (gaussblur (I, 1.6), direct_blur (I, 1.6), 1e-12);

%!test
%! I = rand (6, 4);
%! for s = [0.01 0 -1 NaN]
%!   assert (gaussblur (I, s), I);
%! endfor

%!test
%! assert (gaussblur (ones (3, 2) * 0.25, 1.6), ones (3, 2) * 0.25, 1e-15);
%! c = rand (9, 1);
%! assert (gaussblur (c, 1), direct_blur (c, 1), 1e-12);
%! assert (gaussblur (c.', 1), direct_blur (c.', 1), 1e-12);
%! assert (size (gaussblur (zeros (0, 4), 1)), [0 4]);
%! assert (size (gaussblur (zeros (3, 0), 1)), [3 0]);

%!error <gaussblur: Exactly two input arguments required.> gaussblur (1)
%!error <gaussblur: Exactly two input arguments required.> gaussblur (1, 2, 3)
%!error <gaussblur: Too many output arguments.> [a, b] = gaussblur (1, 1)
%!error <gaussblur: All arguments must be real.> gaussblur (single (magic (3)), 1)
%!error <gaussblur: All arguments must be real.> gaussblur (uint8 (magic (3)), 1)
%!error <gaussblur: All arguments must be real.> gaussblur (magic (3) + 1i, 1)
%!error <gaussblur: All arguments must be real.> gaussblur (sparse (magic (3)), 1)
%!error <gaussblur: I must be a two dimensional array and S a scalar.> gaussblur (ones (2, 2, 2), 1)
%!error <gaussblur: S must be a scalar.> gaussblur (magic (3), [1 2])
%!error <gaussblur: S must be a scalar.> gaussblur (magic (3), [])
%!error <gaussblur: S is too large> gaussblur (magic (3), Inf)

%!test
%! assert (! isempty (strfind (help ("gaussblur"), "Smooth the image")));
%! assert (exist ("gaussblur"), 3);   # the module, not its help file, is what runs
