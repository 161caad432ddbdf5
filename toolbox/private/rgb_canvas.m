function C = rgb_canvas(I, who)
%RGB_CANVAS  An image as an M x N x 3 uint8 RGB array for drawing on.
%   C = RGB_CANVAS(I, WHO) accepts a grey or RGB image of class uint8, uint16,
%   single, double or logical (floating-point values in [0, 1]); WHO names the
%   calling function in error messages.
if ~(isnumeric(I) || islogical(I)) || ~isreal(I) || issparse(I) || ndims(I) > 3 ...
    || ~any(size(I, 3) == [1 3])
  error(['keysift:' who ':badImage'], '%s: images must be grey (M x N) or RGB (M x N x 3) arrays', who);
end
if isa(I, 'uint8')
  C = I;
elseif isa(I, 'uint16')
  C = uint8(round(double(I) / 257));
elseif islogical(I)
  C = uint8(255 * I);
elseif isinteger(I)
  error(['keysift:' who ':badImage'], '%s: images must be of class uint8, uint16, single, double or logical', who);
else
  C = uint8(round(255 * min(max(double(I), 0), 1)));
end
if size(C, 3) == 1
  C = repmat(C, [1 1 3]);
end
end
